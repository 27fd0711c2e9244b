/*
 * Tests the company-data, company-picture and video-streaming methods of TMetodosZB against an ERP
 * test fixture. Each test gets its own Videos folder under the fixture directory, which is
 * registered in SetUp and cleared in TearDown. The tests check the returned datasets, the log
 * lines collected by the fixture, and where VideoStream refuses a name or fails.
 */
#include <fstream>
#include <random>

#include "common/files.h"
#include "srvmovil/metodos/metodos_zb.h"
#include "tests/support/erp_fixture.h"

namespace zb {
namespace {

namespace fs = std::filesystem;

class Empresa : public test::ErpFixture {
 protected:
  void SetUp() override {
    // The base SetUp must run first so that dir_ exists. The folder is created before it is
    // registered with setVideosFolder.
    ErpFixture::SetUp();
    connectAsErpUser();
    videos_ = dir_ / "Videos";
    fs::create_directories(videos_);
    setVideosFolder(videos_);
  }
  void TearDown() override {
    // Clears the folder setting before the base teardown, so it does not carry into later tests.
    setVideosFolder({});
    ErpFixture::TearDown();
  }
  static std::string readAll(FileStream& f) {
    std::string out;
    std::string chunk(FileStream::chunkSize, '\0');
    while (std::size_t n = f.read(chunk.data(), chunk.size())) out.append(chunk.data(), n);
    return out;
  }
  void writeFile(const fs::path& p, const std::string& bytes) {
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before VideoStream opens it.
    std::ofstream(p, std::ios::binary) << bytes;
  }

  TMetodosZB m;
  fs::path videos_;
};

TEST_F(Empresa, DatosEmpresaReturnsTheCompanyRow) {
  DataSetList list = m.DatosEmpresa();
  ASSERT_EQ(list.size(), 1u);
  const DataSet& ds = list.front();
  EXPECT_EQ(ds.name(), "fdVarias");
  ASSERT_EQ(ds.rowCount(), 1u);
  EXPECT_EQ(std::get<std::string>(ds.value(ds.rows()[0], "NOMBRE")),
            "Abarrotes La Española SA de CV");
  EXPECT_EQ(lines(), std::vector<std::string>{"DatosEmpresa"});
  // The method is expected to leave its connection closed once it returns.
  EXPECT_FALSE(m.fdConexion.isOpen());
}

TEST_F(Empresa, ImagenEmpresaPVWithAndWithoutThePicture) {
  DataSetList list = m.ImagenEmpresaPV();
  ASSERT_EQ(list.size(), 1u);
  ASSERT_EQ(list.front().name(), "fdVarias");
  ASSERT_EQ(list.front().rowCount(), 1u);
  const DataSet& ds = list.front();
  EXPECT_EQ(std::get<Bytes>(ds.value(ds.rows()[0], "VALOR_BLOB")).data,
            std::string("\xFF\xD8\xFF\xE0\x00\x10\x4A\x46\x49\x46\x00\xFF\xD9", 13));
  // With the registry row gone, the method still returns the fdVarias dataset, but with zero rows.
  execute("DELETE FROM REGISTRY WHERE NOMBRE = 'IMAGEN_EMPRESA_1'");
  list = m.ImagenEmpresaPV();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list.front().rowCount(), 0u);
  EXPECT_EQ(lines(), (std::vector<std::string>{"ImagenEmpresaPV\tRegistros:1",
                                               "ImagenEmpresaPV\tRegistros:0"}));
}

TEST_F(Empresa, VideoStreamSendsExactlyTheFileInChunks) {
  // Larger than a few chunks, with every byte value.
  std::string bytes(3 * FileStream::chunkSize + 123, '\0');
  // The fixed seed makes the file contents the same on every run.
  std::mt19937 rng(7);
  for (char& c : bytes) c = static_cast<char>(rng());
  writeFile(videos_ / "promo 1.mp4", bytes);
  FileStream f = m.VideoStream("CAJA1", "promo 1.mp4");
  EXPECT_EQ(f.size(), bytes.size());
  EXPECT_EQ(readAll(f), bytes);
  const std::string path = (videos_ / "promo 1.mp4").string();
  EXPECT_EQ(lines(), (std::vector<std::string>{"VideoStream\tCAJA1\tRuta:" + path,
                                               "VideoStream\tCAJA1\tEnviado..."}));
  // A zero-length file streams as empty data and does not throw.
  writeFile(videos_ / "vacío.mp4", "");
  FileStream empty = m.VideoStream("CAJA1", "vacío.mp4");
  EXPECT_EQ(readAll(empty), "");
}

TEST_F(Empresa, VideoStreamRefusesNamesOutsideTheFolder) {
  writeFile(dir_ / "secreto.txt", "no");
  writeFile(videos_ / "ok.mp4", "si");
  const std::string refused[] = {"..\\secreto.txt",
                                 "../secreto.txt",
                                 "..",
                                 ".",
                                 "",
                                 "sub/ok.mp4",
                                 "sub\\ok.mp4",
                                 "C:ok.mp4",
                                 "ok.mp4:stream",
                                 "a..b.mp4",
                                 std::string("ok\0.mp4", 7),
                                 "ok\n.mp4",
                                 "ok\x7f.mp4",
                                 "CON",
                                 "con.mp4",
                                 "NUL",
                                 "aux.txt",
                                 "PRN",
                                 "COM1",
                                 "lpt9.avi",
                                 "CON .mp4",
                                 "CONIN$",
                                 (dir_ / "secreto.txt").string()};
  for (const std::string& name : refused) {
    EXPECT_THROW(m.VideoStream("CAJA1", name), std::invalid_argument) << name;
  }
  // Refused names throw before any log line is written. A missing file is logged first, as the
  // next test shows.
  EXPECT_TRUE(lines().empty());
  // Near misses are plain names.
  for (const char* name : {"consola.mp4", "COM10.mp4", "nulo.mp4", "com.mp4", "a.b.mp4"})
    EXPECT_TRUE(isPlainFileName(name)) << name;
}

TEST_F(Empresa, VideoStreamMissingFileOrFolderIsAnErrorAfterThePathLine) {
  fs::create_directories(videos_ / "carpeta");
  // A directory where a file is expected fails just like a missing file: runtime_error after the
  // path line.
  for (const char* name : {"no_existe.mp4", "carpeta"}) {
    // Clearing the log lets each iteration check only its own log line.
    clearLines();
    EXPECT_THROW(m.VideoStream("CAJA2", name), std::runtime_error) << name;
    EXPECT_EQ(lines(),
              std::vector<std::string>{"VideoStream\tCAJA2\tRuta:" + (videos_ / name).string()});
  }
}

}  // namespace
}  // namespace zb
