/*
 * Parses Prometheus text-format output in one pass over its lines, recording TYPE families,
 * samples with unescaped label values, and every rule the text breaks rather than stopping at the
 * first. Grouping is tracked through the family of the previous line and a set of families already
 * left, and repeats through a key of name plus labels. After the pass, each histogram family is
 * checked on its buckets, its _count and its _sum. Tests read single samples through value() and
 * expect problems to be empty.
 */
#pragma once
// A reader of the Prometheus text format (0.0.4) for tests: the samples of a text, and every
// way in which the text breaks the format's rules.

#include <algorithm>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zb::test {

struct Sample {
  std::string name;
  std::map<std::string, std::string> labels;  // values unescaped
  double value = 0;
};

struct Exposition {
  std::map<std::string, std::string> types;  // family -> type
  std::vector<Sample> samples;
  std::vector<std::string> problems;  // empty: the text keeps the rules

  // The value of the sample `name` with exactly `labels`; -1 when there is none.
  double value(std::string_view name, const std::map<std::string, std::string>& labels = {}) const {
    // Label maps are compared whole, so a sample with an extra label does not match.
    for (const Sample& s : samples)
      if (s.name == name && s.labels == labels) return s.value;
    return -1;
  }
};

// Infinities and NaN use the format's spellings; any other text must be a number that strtod
// consumes to its end, so "1.5x" or "" leave ok false.
inline double parseSampleValue(const std::string& text, bool& ok) {
  ok = true;
  if (text == "+Inf") return 1.0 / 0.0;
  if (text == "-Inf") return -1.0 / 0.0;
  if (text == "NaN") return 0.0 / 0.0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  ok = !text.empty() && end == text.c_str() + text.size();
  return v;
}

// Checks: each line a comment or a sample, one TYPE line per family ahead of its samples,
// a family's samples together, valid names, label values escaped, no sample repeated, and a
// histogram's buckets increasing in `le`, cumulative, ending in +Inf equal to its _count.
inline Exposition readExposition(std::string_view text) {
  Exposition e;
  auto problem = [&](std::string what) { e.problems.push_back(std::move(what)); };
  static const std::regex metricName("[a-zA-Z_:][a-zA-Z0-9_:]*");
  static const std::regex labelName("[a-zA-Z_][a-zA-Z0-9_]*");
  static const std::regex typeLine("# TYPE ([^ ]+) (counter|gauge|histogram|summary|untyped)");
  static const std::regex helpLine("# HELP ([^ ]+) (.*)");
  // Only the final character is checked; an empty text passes.
  if (!text.empty() && text.back() != '\n') problem("the text does not end with a line feed");

  std::set<std::string> finished;  // families whose samples are over
  std::string current;             // the family of the last line
  std::set<std::string> seen;      // name + label set
  // A name with a histogram suffix belongs to its base family only when that base already has a
  // histogram TYPE; for example, foo_count is a family of its own unless a histogram TYPE line for
  // foo came first.
  auto familyOf = [&](const std::string& name) {
    for (std::string_view suffix : {"_bucket", "_sum", "_count"}) {
      if (!name.ends_with(suffix)) continue;
      const std::string base = name.substr(0, name.size() - suffix.size());
      auto t = e.types.find(base);
      if (t != e.types.end() && t->second == "histogram") return base;
    }
    return name;
  };
  // Moving to another family marks the previous one finished, so returning to a finished family,
  // as in a, b, a, is reported.
  auto enter = [&](const std::string& family) {
    if (family == current) return;
    if (finished.count(family)) problem(family + ": its lines are not together");
    if (!current.empty()) finished.insert(current);
    current = family;
  };

  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string line(text.substr(start, end - start));
    start = end + 1;
    std::smatch m;
    if (line.starts_with("# TYPE")) {
      if (!std::regex_match(line, m, typeLine)) {
        problem("malformed TYPE line: " + line);
        continue;
      }
      const std::string family = m[1];
      if (e.types.count(family)) problem(family + ": a second TYPE line");
      // Any earlier sample of this family means the TYPE line came too late.
      for (const Sample& s : e.samples)
        if (familyOf(s.name) == family) problem(family + ": TYPE after its samples");
      e.types[family] = m[2];
      enter(family);
      continue;
    }
    if (line.starts_with("# HELP")) {
      if (!std::regex_match(line, m, helpLine))
        problem("malformed HELP line: " + line);
      else
        enter(m[1]);
      continue;
    }
    // Other comment lines and blank lines are skipped.
    if (line.empty() || line.starts_with('#')) continue;

    // name{label="value",...} value
    Sample s;
    std::size_t i = 0;
    while (i < line.size() && line[i] != '{' && line[i] != ' ') ++i;
    s.name = line.substr(0, i);
    if (!std::regex_match(s.name, metricName)) problem("bad metric name: " + line);
    if (i < line.size() && line[i] == '{') {
      ++i;
      while (i < line.size() && line[i] != '}') {
        const std::size_t eq = line.find('=', i);
        // A label name must be followed by = and, at once, an opening quote.
        if (eq == std::string::npos || eq + 1 >= line.size() || line[eq + 1] != '"') {
          problem("malformed labels: " + line);
          break;
        }
        const std::string name = line.substr(i, eq - i);
        if (!std::regex_match(name, labelName)) problem("bad label name: " + line);
        std::string value;
        std::size_t j = eq + 2;
        bool closed = false;
        for (; j < line.size(); ++j) {
          const char c = line[j];
          if (c == '"') {
            closed = true;
            ++j;
            break;
          }
          if (c == '\\') {
            const char next = j + 1 < line.size() ? line[j + 1] : '\0';
            if (next == 'n')
              value += '\n';
            else if (next == '\\' || next == '"')
              value += next;
            else
              problem("bad escape in a label value: " + line);
            ++j;
            continue;
          }
          value += c;
        }
        if (!closed) problem("unterminated label value: " + line);
        if (s.labels.count(name)) problem("label repeated: " + line);
        s.labels[name] = value;
        i = j;
        // A comma between labels is skipped if present but not required.
        if (i < line.size() && line[i] == ',') ++i;
      }
      if (i >= line.size() || line[i] != '}') {
        problem("unterminated label set: " + line);
        continue;
      }
      ++i;
    }
    if (i >= line.size() || line[i] != ' ') {
      problem("no value: " + line);
      continue;
    }
    bool ok = false;
    s.value = parseSampleValue(line.substr(i + 1), ok);
    if (!ok) problem("bad value: " + line);

    const std::string family = familyOf(s.name);
    if (!e.types.count(family)) problem(s.name + ": sample without a TYPE line before it");
    enter(family);
    std::string key = s.name;
    // The label map iterates in sorted key order, so the same labels given in another order build
    // the same key.
    for (const auto& [k, v] : s.labels) key += "\x1f" + k + "=" + v;
    if (!seen.insert(key).second) problem("sample repeated: " + line);
    const auto type = e.types.find(family);
    if (type != e.types.end() && type->second == "counter" && !s.name.ends_with("_total"))
      problem(s.name + ": a counter's name ends in _total");
    e.samples.push_back(std::move(s));
  }

  // Histograms (without labels other than le).
  for (const auto& [family, type] : e.types) {
    if (type != "histogram") continue;
    std::vector<const Sample*> buckets;
    for (const Sample& s : e.samples)
      if (s.name == family + "_bucket") buckets.push_back(&s);
    if (buckets.empty()) {
      problem(family + ": no buckets");
      continue;
    }
    // Starting below every bound lets any first le pass; for example, le=0.1:2, le=1:5, le=+Inf:5
    // with _count 5 passes, while le=1:5 followed by le=+Inf:4 is reported as not cumulative.
    double lastLe = -1.0 / 0.0, lastCount = 0;
    for (const Sample* b : buckets) {
      auto le = b->labels.find("le");
      bool ok = false;
      // A bucket without le is treated as bound 0 and reported.
      const double bound = le == b->labels.end() ? 0 : parseSampleValue(le->second, ok);
      if (!ok) problem(family + ": a bucket without a valid le");
      if (bound <= lastLe) problem(family + ": le not increasing");
      if (b->value < lastCount) problem(family + ": buckets not cumulative");
      lastLe = bound;
      lastCount = b->value;
    }
    if (buckets.back()->labels.count("le") == 0 || buckets.back()->labels.at("le") != "+Inf")
      problem(family + ": the last bucket is not le=\"+Inf\"");
    // A missing _count reads as -1 through value().
    if (e.value(family + "_count") != buckets.back()->value)
      problem(family + ": _count differs from the +Inf bucket");
    // A missing _sum reads as -1 through value().
    if (e.value(family + "_sum") < 0) problem(family + ": no _sum");
  }
  return e;
}

}  // namespace zb::test
