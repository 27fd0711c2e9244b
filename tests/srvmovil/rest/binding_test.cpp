// Every bound method against its registry entry and every entry against its binding: a
// binding whose name, parameters or result differ from what the method publishes, or a
// method published without one, fails here instead of in a handheld's call.

#include "srvmovil/rest/binding.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace zb::rest {
namespace {

std::string describe(std::span<const WireType> types) {
  std::string text;
  for (WireType t : types) text += std::string(wireTypeName(t)) + ";";
  return text;
}

TEST(Binding, EveryBindingMatchesItsRegistryEntry) {
  std::set<std::string_view> seen;
  for (const Binding* b : allBindings()) {
    SCOPED_TRACE(std::string(b->name));
    EXPECT_TRUE(seen.insert(b->name).second) << "bound twice";
    const MethodSpec* entry = findMethod(b->name);
    ASSERT_NE(entry, nullptr) << "not published";
    std::vector<WireType> published;
    for (const ParamSpec& p : entry->params) published.push_back(p.type);
    EXPECT_EQ(describe(b->params), describe(published));
    EXPECT_EQ(wireTypeName(b->result), wireTypeName(entry->result));
    EXPECT_NE(b->handler, nullptr);
  }
}

// The other direction: a published method without a binding would answer every handheld
// with an error.
TEST(Binding, EveryPublishedMethodIsBound) {
  ASSERT_FALSE(methodRegistry().empty());
  for (const MethodSpec& m : methodRegistry())
    EXPECT_NE(findBinding(m.name), nullptr) << m.name << " is published but not bound";
  EXPECT_EQ(allBindings().size(), methodRegistry().size());
}

TEST(Binding, FindsEveryBoundMethodByItsExactName) {
  ASSERT_FALSE(allBindings().empty());
  for (const Binding* b : allBindings()) EXPECT_EQ(findBinding(b->name), b);
  EXPECT_EQ(findBinding("versioncolectora"), nullptr);
  EXPECT_EQ(findBinding(""), nullptr);
  EXPECT_EQ(findBinding("NoSuchMethod"), nullptr);
}

// The binding's deductions themselves, on a few signatures of each kind.
TEST(Binding, DeducesWireTypesFromTheSignature) {
  struct Case {
    Binding binding;
    std::vector<WireType> params;
    WireType result;
  };
  using enum WireType;
  for (const Case& c : {
           Case{bind<&TMetodosZB::VersionColectora>("VersionColectora"), {}, Integer},
           Case{bind<&TMetodosZB::BorrarConteoPrevio>("BorrarConteoPrevio"), {Integer}, Void},
           Case{bind<&TMetodosZB::CrearConteoNuevo>("CrearConteoNuevo"), {DataSets}, DataSets},
           Case{
               bind<&TMetodosZB::ListaArticulosJSON>("ListaArticulosJSON"), {DateTime}, JSONObject},
           Case{bind<&TMetodosZB::ListaClaves>("ListaClaves"), {DateTime}, DataSets},
           Case{bind<&TMetodosZB::uploadIMGArt>("uploadIMGArt"),
                {Integer, String, JSONObject},
                Boolean},
           Case{bind<&TMetodosZB::addClaveArticulo>("addClaveArticulo"),
                {String, String, Double, Integer},
                Integer},
           Case{bind<&TMetodosZB::VideoStream>("VideoStream"), {String, String}, Stream},
       }) {
    SCOPED_TRACE(std::string(c.binding.name));
    EXPECT_EQ(describe(c.binding.params), describe(c.params));
    EXPECT_EQ(wireTypeName(c.binding.result), wireTypeName(c.result));
  }
}

}  // namespace
}  // namespace zb::rest
