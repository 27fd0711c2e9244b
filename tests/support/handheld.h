#pragma once
// A handheld talking to the REST server over loopback HTTP: Basic credentials on its first
// call, the session id of the reply's Pragma header afterwards.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <utility>

#include "common/dataset.h"
#include "srvmovil/wire/envelope.h"
#include "tests/support/http_client.h"

namespace zb::test {

class Handheld {
 public:
  using Verb = boost::beast::http::verb;

  explicit Handheld(unsigned short port) : port_(port) {}

  const std::string& session() const { return session_; }

  // The reply's status and its "result" array (or the error body).
  std::pair<unsigned, boost::json::value> call(Verb verb, const std::string& path,
                                               const std::string& body = {}) {
    const HttpReply res =
        httpRequest(port_, verb, "/zebrik/rest/TMetodosZB/" + path,
                    session_.empty() ? HttpHeaders{{"Authorization", handheldAuthorization()}}
                                     : HttpHeaders{{"Pragma", "dssession=" + session_}},
                    body);
    if (const std::string id = sessionOf(res); !id.empty()) session_ = id;
    boost::json::value json = boost::json::parse(res.body);
    if (res.status == 200 && json.is_object() && json.as_object().contains("result"))
      return {200, json.at("result")};
    return {res.status, json};
  }
  boost::json::value get(const std::string& path) {
    auto [status, result] = call(Verb::get, path);
    EXPECT_EQ(status, 200u) << path << ": " << boost::json::serialize(result);
    return result;
  }
  // POST with the method name quoted, the data-set list in the body.
  boost::json::value post(const std::string& method, const DataSet& ds) {
    auto [status, result] =
        call(Verb::post, "%22" + method + "%22", dataSetListJson(DataSetList{ds}));
    EXPECT_EQ(status, 200u) << method << ": " << boost::json::serialize(result);
    return result;
  }
  static DataSet first(const boost::json::value& result) {
    DataSetList list = readDataSetList(result.at(0));
    EXPECT_EQ(list.size(), 1u);
    return list.empty() ? DataSet() : list.front();
  }

 private:
  unsigned short port_;
  std::string session_;
};

}  // namespace zb::test
