/*
 * Tests the static web part of the server. resolveStaticFile maps a request path to a file under a
 * root folder. handleWebRequest sends a method and target to a built-in page, the generated script
 * or a file, and the page and script generators build the pages and the JavaScript client. The
 * WebRoot fixture builds a fresh folder under the temp directory, with a file beside the root, a
 * templates folder, and symbolic links out of the root and into templates, all removed in
 * TearDown. Refused paths must yield no file and, through handleWebRequest, the index page with
 * status 200. The script test runs the generated client under node and compares the requests it
 * makes.
 */
#include "srvmovil/web/web.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "srvmovil/rest/registry.h"

namespace zb::web {
namespace {

namespace fs = std::filesystem;

// Parent folders are created first. The temporary stream closes at the end of the statement, so
// the file is complete once the call returns.
void writeFile(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The search resumes one past each match, so overlaps count: "aa" occurs twice in "aaa".
std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A served folder with neighbours it must never leak: a file beside it, links out of it and
// into its templates.
class WebRoot : public ::testing::Test {
 protected:
  // The process id plus a random number keeps parallel runs apart. link.css points to the file
  // beside the root, tpl links into templates, and up links to the folder above the root.
  void SetUp() override {
    base_ = fs::temp_directory_path() /
            ("zbweb_" + std::to_string(::getpid()) + "_" + std::to_string(std::random_device{}()));
    root_ = base_ / "root";
    writeFile(base_ / "secret.css", "outside");
    writeFile(root_ / "a.css", "body{}");
    writeFile(root_ / "sub" / "b.png", "PNG");
    // A non-ASCII name written as UTF-8 bytes, requested below in percent-encoded form.
    writeFile(root_ / "img" / "\xC3\xB1.gif", "GIF");
    writeFile(root_ / "a.txt", "text");
    writeFile(root_ / "config.xml", "<x/>");
    writeFile(root_ / "templates" / "index.html", "<p>template</p>");
    writeFile(root_ / "templates" / "x.css", "template css");
    writeFile(root_ / "other" / "o.css", "other");
    fs::create_symlink(base_ / "secret.css", root_ / "link.css");
    fs::create_directory_symlink(root_ / "templates", root_ / "tpl");
    fs::create_directory_symlink(base_, root_ / "up");
  }
  void TearDown() override { fs::remove_all(base_); }

  fs::path base_, root_;
};

// Covers a percent-encoded letter and a percent-encoded non-ASCII name. The reported size must
// equal the content length, and the file must read back unchanged.
TEST_F(WebRoot, ServesFilesOfTheTableInsideTheRoot) {
  struct Case {
    std::string_view path, type, content;
  };
  const Case cases[] = {
      {"/a.css", "text/css", "body{}"},
      {"/sub/b.png", "image/x-png", "PNG"},
      {"/sub/%62.png", "image/x-png", "PNG"},
      {"/img/%C3%B1.gif", "image/gif", "GIF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    auto f = resolveStaticFile(c.path, root_);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->contentType, c.type);
    EXPECT_EQ(f->size, c.content.size());
    std::ifstream in(f->path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_EQ(s.str(), c.content);
  }
}

// Refusals cover tricks for leaving the root, reaching templates by any spelling or link, and
// harmless-looking paths. These include a folder, a dot segment, a trailing slash, and extensions
// missing from the table such as .txt and .xml.
TEST_F(WebRoot, RefusesEveryWayOutAndIntoTheTemplates) {
  const std::string_view refused[] = {
      // parent folders, raw and encoded (once, twice, mixed case, encoded slash)
      "/../secret.css", "/%2e%2e/secret.css", "/%2E%2E/secret.css", "/.%2e/secret.css",
      "/%2e%2e%2fsecret.css", "/..%2Fsecret.css", "/sub/../a.css", "/sub/%2e%2e/a.css",
      "/%252e%252e/secret.css", "/%252e%252e%252fsecret.css", "/sub/..", "/...css",
      // backslashes, drive letters and colons
      "/..\\secret.css", "/%5c..%5csecret.css", "/sub%5Cb.png", "/c:/x.css", "/C%3A/x.css",
      "/a.css:stream", "/a.css%3a.css",
      // absolute paths and empty segments
      "//etc/passwd.css", "/%2fetc%2fpasswd.css", "/%2Fa.css", "/sub//b.png", "a.css", "",
      "%2fa.css",
      // control characters and bad escapes
      "/a.css%00.html", "/a%0a.css", "/a%7f.css", "/a.css\n", "/%zz.css", "/a.css%", "/a.css%4",
      // the templates folder, by any spelling or through a link
      "/templates/x.css", "/TEMPLATES/x.css", "/Templates/index.html", "/%74emplates/x.css",
      "/templates%2fx.css", "/tpl/x.css", "/tpl/index.html",
      // links leading out of the root
      "/link.css", "/up/secret.css",
      // folders, the dot segment, unknown extensions and missing files
      "/sub", "/sub/", "/./a.css", "/a.txt", "/config.xml", "/missing.css", "/sub/b.png/", "/a",
      "/a.", "/sub.d/x"};
  for (std::string_view path : refused)
    EXPECT_FALSE(resolveStaticFile(path, root_).has_value()) << "served: " << path;
}

// Paths stitched together from the pieces attacks are made of: whatever resolves must be a
// file of the root outside its templates.
TEST_F(WebRoot, NoCombinationOfPiecesLeavesTheRoot) {
  const std::string_view pieces[] = {
      "/",     "..",       ".",   "%2e", "%2E",   "%2f",        "%2F",       "%5c",       "\\",
      "%25",   ":",        "%3a", "%00", "a.css", "secret.css", "templates", "TEMPLATES", "tpl",
      "x.css", "link.css", "up",  "sub", "b.png", "other",      "o.css",     "index.html"};
  std::mt19937 gen(20240105);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1), len(1, 8);
  const fs::path realRoot = fs::canonical(root_);
  const fs::path realTemplates = fs::canonical(root_ / "templates");
  std::size_t served = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string path = "/";
    for (std::size_t n = len(gen); n > 0; --n) path += pieces[pick(gen)];
    auto f = resolveStaticFile(path, root_);
    if (!f) continue;
    ++served;
    auto rel = f->path.lexically_relative(realRoot);
    EXPECT_FALSE(rel.empty() || *rel.begin() == "..") << path;
    EXPECT_TRUE(f->path.lexically_relative(realTemplates).string().starts_with("..")) << path;
  }
  EXPECT_GT(served, 0u);  // the pieces do reach real files
}

// Every refused target, the root itself and unknown names get the index page as an inline body,
// with no file attached.
TEST_F(WebRoot, RefusedFilesFallThroughToTheDefaultPage) {
  for (std::string_view target : {"/../secret.css", "/%2e%2e/secret.css", "/templates/x.css",
                                  "/link.css", "/a.txt", "/", "/nada", "/zebrikx"}) {
    SCOPED_TRACE(std::string(target));
    Reply r = handleWebRequest("GET", target, root_);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.contentType, "text/html");
    EXPECT_TRUE(r.file.empty());
    EXPECT_EQ(r.body, indexPage());
  }
}

// Page and script names match regardless of case, and query strings are ignored. GET and HEAD are
// served from disk. POST and DELETE on a file fall back to the index page, and the reported file
// size must match the file on disk.
TEST_F(WebRoot, DispatchesPagesScriptAndFiles) {
  struct Case {
    std::string_view method, target, type;
    std::string_view body;  // empty: a file is expected
  };
  const Case cases[] = {
      {"GET", "/index", "text/html", indexPage()},
      {"POST", "/INDEX?x=1", "text/html", indexPage()},
      {"GET", "/metodos", "text/html", metodosPage()},
      {"GET", "/Metodos?a=b", "text/html", metodosPage()},
      {"GET", "/js/serverfunctions.js", "text/javascript", serverFunctionsJs()},
      {"GET", "/js/ServerFunctions.JS?v=2", "text/javascript", serverFunctionsJs()},
      {"GET", "/a.css?v=1", "text/css", {}},
      {"HEAD", "/sub/b.png", "image/x-png", {}},
      // only reads are served from disk
      {"POST", "/a.css", "text/html", indexPage()},
      {"DELETE", "/sub/b.png", "text/html", indexPage()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    Reply r = handleWebRequest(c.method, c.target, root_);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.contentType, c.type);
    if (c.body.empty()) {
      EXPECT_FALSE(r.file.empty());
      EXPECT_EQ(r.fileSize, fs::file_size(r.file));
    } else {
      EXPECT_TRUE(r.file.empty());
      EXPECT_EQ(r.body, c.body);
    }
  }
}

// Lookup ignores case but not extra characters: "HTML" and "Png" match, "html " does not. Unknown
// extensions give an empty type.
TEST(WebExtensions, OnlyTheTableIsServed) {
  struct Case {
    std::string_view ext, type;
  };
  const Case cases[] = {
      {"css", "text/css"},
      {"js", "text/javascript"},
      {"png", "image/x-png"},
      {"htm", "text/html"},
      {"html", "text/html"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"jpe", "image/jpeg"},
      {"gif", "image/gif"},
      {"HTML", "text/html"},
      {"Png", "image/x-png"},
      {"txt", ""},
      {"xml", ""},
      {"", ""},
      {"cs", ""},
      {"jsx", ""},
      {"exe", ""},
      {"mp4", ""},
      {"log", ""},
      {"html ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(contentTypeForExtension(c.ext), c.type) << c.ext;
}

// Every complete <#...> tag is removed, even one whose quoted value contains '>'. An unclosed tag
// and "< #" are kept as written.
TEST(WebPages, ProducerRemovesTagsAndKeepsTheRest) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"sin etiquetas", "sin etiquetas"},
      {"a<#Nombre>b", "ab"},
      {"<#a><#b param=1>", ""},
      {"x<#Tag p=\"a>b\">y", "xy"},
      {"<p>uno</p><#Otra>\n<p>dos</p>", "<p>uno</p>\n<p>dos</p>"},
      {"abierta <#sin cierre", "abierta <#sin cierre"},
      {"< #no>es", "< #no>es"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(produceContent(c.in), c.out) << c.in;
}

// The index page must link to the methods page. None of the listed credential or settings strings
// may appear on it.
TEST(WebPages, IndexPointsToTheMethodsAndHoldsNothingSecret) {
  std::string_view page = indexPage();
  EXPECT_NE(page.find("href=\"/metodos\""), std::string_view::npos);
  EXPECT_NE(page.find("Abrir Explorer"), std::string_view::npos);
  EXPECT_NE(page.find("</html>"), std::string_view::npos);
  // Default credentials and settings never appear on a page anyone on the network can open.
  for (std::string_view secret : {"807915", "PassREST", "UsuarioREST", "config.xml", "SYSDBA"})
    EXPECT_EQ(page.find(secret), std::string_view::npos) << secret;
}

// No placeholder or tag may remain, and there is one table row per registry method. Each row, up
// to its newline, names every parameter as "name: ". It contains "Identificado" exactly when the
// method requires a role.
TEST(WebPages, MethodsPageListsEveryMethodWithItsParametersAndRole) {
  std::string_view page = metodosPage();
  EXPECT_EQ(page.find("@METODOS@"), std::string_view::npos);
  EXPECT_EQ(page.find("<#"), std::string_view::npos);
  EXPECT_NE(page.find("</html>"), std::string_view::npos);
  EXPECT_EQ(count(page, "<tr><td><code>"), rest::methodRegistry().size());
  for (const auto& m : rest::methodRegistry()) {
    std::string row = "<tr><td><code>" + std::string(m.name) + "</code></td><td>";
    auto at = page.find(row);
    ASSERT_NE(at, std::string_view::npos) << m.name;
    std::string_view line = page.substr(at, page.find('\n', at) - at);
    for (const auto& p : m.params)
      EXPECT_NE(line.find(std::string(p.name) + ": "), std::string_view::npos)
          << m.name << "." << p.name;
    EXPECT_EQ(line.find("\"Identificado\"") != std::string_view::npos, m.requiresRole) << m.name;
  }
  EXPECT_NE(page.find("<code>uploadIMGArt</code></td><td>Articulo_ID: Integer; NombreArchivo: "
                      "string; aJSON: TJSONObject</td><td>Boolean</td>"),
            std::string_view::npos);
  for (std::string_view secret : {"807915", "PassREST", "config.xml"})
    EXPECT_EQ(page.find(secret), std::string_view::npos) << secret;
}

TEST(WebScript, OneFunctionPerMethod) {
  std::string_view js = serverFunctionsJs();
  // One assignment per method plus one for llamar, and each method's definition appears once.
  EXPECT_EQ(count(js, "Conexion.prototype."), rest::methodRegistry().size() + 1);  // + llamar
  for (const auto& m : rest::methodRegistry()) {
    std::string def = "  Conexion.prototype." + std::string(m.name) + " = function (";
    EXPECT_EQ(count(js, def), 1u) << m.name;
  }
}

// Runs the generated client under node with a stand-in fetch and compares the requests it
// makes with what the dispatcher expects.
TEST(WebScript, BuildsTheRequestsTheDispatcherExpects) {
  if (std::system("node --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "node not found";
  fs::path dir = fs::temp_directory_path() / ("zbweb_js_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  writeFile(dir / "serverfunctions.js", serverFunctionsJs());
  writeFile(dir / "harness.js", R"JS(
const out = [];
let reply = 0;
global.btoa = (s) => Buffer.from(s, "latin1").toString("base64");
global.fetch = (url, init) => {
  out.push([init.method, url, init.headers.Authorization || "", init.headers.Pragma || "",
            init.body || ""].join(" | "));
  reply++;
  const body = reply === 4 ? '{"error":"fallo"}' : '{"result":[' + reply + ']}';
  return Promise.resolve({
    ok: reply !== 4, status: reply === 4 ? 500 : 200,
    headers: { get: (h) => h === "Pragma" ? "dssession=S" + reply + ",dssessionexpires=1200000" : null },
    text: () => Promise.resolve(body),
    arrayBuffer: () => Promise.resolve(new ArrayBuffer(3)),
  });
};
const Z = require("./serverfunctions.js");
const cx = new Z.Conexion("http://h:211/", "ZEBRIK", "807915");
(async () => {
  out.push("r=" + await cx.VersionColectora());
  out.push("r=" + await cx.GetArticulos(1, 2, new Date(2024, 0, 5, 6, 7, 8)));
  out.push("r=" + await cx.uploadIMGArt(7, "a/b ñ.jpg", { x: 1 }));
  try { await cx.ConsultadorPrecios(null, "A/1"); } catch (e) { out.push("e=" + e.message); }
  out.push("n=" + (await cx.VideoStream("D", "v.mp4")).byteLength);
  console.log(out.join("\n"));
})();
)JS");
  // Both streams go to out.txt, which is read before the folder is removed, so a failed run shows
  // node's output.
  std::string cmd = "cd '" + dir.string() + "' && node harness.js > out.txt 2>&1";
  int rc = std::system(cmd.c_str());
  std::ifstream in(dir / "out.txt");
  std::stringstream got;
  got << in.rdbuf();
  fs::remove_all(dir);
  ASSERT_EQ(rc, 0) << got.str();
  // Only the first call sends Basic credentials. Each later call sends the session from the
  // previous reply, even after the error. The date is formatted and percent-encoded, and a slash
  // in an argument becomes %2F. uploadIMGArt is posted with its name quoted and a _parameters
  // body. The error text becomes an exception, and VideoStream yields the raw buffer's 3 bytes.
  EXPECT_EQ(got.str(),
            "GET | http://h:211/zebrik/rest/TMetodosZB/VersionColectora | Basic "
            "WkVCUklLOjgwNzkxNQ== |  | \n"
            "r=1\n"
            "GET | http://h:211/zebrik/rest/TMetodosZB/GetArticulos/1/2/2024-01-05%2006%3A07%3A08 "
            "|  | dssession=S1 | \n"
            "r=2\n"
            "POST | http://h:211/zebrik/rest/TMetodosZB/%22uploadIMGArt%22 |  | dssession=S2 | "
            "{\"_parameters\":[7,\"a/b ñ.jpg\",{\"x\":1}]}\n"
            "r=3\n"
            "GET | http://h:211/zebrik/rest/TMetodosZB/ConsultadorPrecios/null/A%2F1 |  | "
            "dssession=S3 | \n"
            "e=fallo\n"
            "GET | http://h:211/zebrik/rest/TMetodosZB/VideoStream/D/v.mp4 |  | dssession=S4 | \n"
            "n=3\n");
}

}  // namespace
}  // namespace zb::web
