#pragma once
// Browser requests outside the REST context: static files from the working folder, the two
// pages ("/index" and "/metodos") and the JavaScript client of the published methods.
//
// How the HTTP layer calls it:
//   - A request whose path lies under the context ("/zebrik", any case; the one rule is
//     zb::rest::splitRestPath, Kind::NotContext meaning "not ours") goes to the REST
//     dispatcher. Every other request, whatever its verb, goes to handleWebRequest().
//   - handleWebRequest() never fails on bad input: anything it cannot or may not serve falls
//     through to the default page, as a browser expects. Only the HTTP layer's own errors
//     (a file that vanished between the check and the open) are left to it.
//   - A Reply either carries a body in memory (pages and script, static for the program's
//     life) or a file already open, to be sent from that descriptor: it was opened without
//     following a symbolic link and checked to lie inside the root, outside its "templates"
//     folder, so nothing can swap it between the check and the sending. For HEAD send the
//     headers only.
//   - Pages and script are built on first use and then shared read-only, so any thread may
//     call in; a file request costs one open and a few metadata look-ups, no reading.
//   - Nothing here writes to disk: the script is generated in memory and served from one
//     fixed address, so no request can make the server write into a folder it names.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/files.h"

namespace zb::web {

// `s` as HTML text or attribute value: & < > " escaped.
std::string escapeHtml(std::string_view s);

// Where the generated JavaScript client is served.
inline constexpr std::string_view kServerFunctionsPath = "/js/serverfunctions.js";

struct Reply {
  unsigned status = 200;
  std::string_view contentType;  // static text
  std::string_view body;         // valid for the program's life; unused when `file` is set
  std::filesystem::path file;    // when not empty: the real path of the file sent instead of `body`
  FileDescriptor descriptor;     // that file, open: send from it
  std::uintmax_t fileSize = 0;
};

// `method` is the request verb as sent ("GET", "HEAD", ...); `target` the raw request target
// (path and query, still percent-encoded); `root` the folder files are served from (the
// working directory).
Reply handleWebRequest(std::string_view method, std::string_view target,
                       const std::filesystem::path& root);

// The content type served for a file extension (without the dot, any case), or empty when
// files of that extension are not served.
std::string_view contentTypeForExtension(std::string_view extension);

struct StaticFile {
  std::filesystem::path path;  // real, inside the root
  FileDescriptor descriptor;   // open for reading
  std::uintmax_t size = 0;
  std::string_view contentType;
};

// The file a request path names, when it may be served, open: decoded once, refused when it
// holds "..", ":", a backslash, a control character, an empty segment, a leftover '%'
// (double encoding) or a bad escape; it is opened without following a symbolic link
// (openInside) and must be a regular file inside `root`, outside its top-level "templates"
// folder, with an extension of the table.
std::optional<StaticFile> resolveStaticFile(std::string_view rawPath,
                                            const std::filesystem::path& root);

// The page producer: the template text with every tag ("<#name ...>") replaced by empty
// text, as no tag handler is attached.
std::string produceContent(std::string_view templateText);

// The rendered pages and the script; built once, on first use, from the shipped templates
// and the method registry.
std::string_view indexPage();
std::string_view metodosPage();
std::string_view serverFunctionsJs();

}  // namespace zb::web
