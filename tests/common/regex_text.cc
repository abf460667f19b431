// The one instantiation of <regex> for the tests.
#include "zn_test/regex_text.h"

#include <regex>

namespace zn_test {

// Keeps the std::regex behind a pointer to Compiled: the constructor compiles the pattern once,
// and each later call on the object reuses it. Match, Search and SearchAll hand their std::smatch
// results to Groups, which copies them out as plain strings. The free RegexMatch and RegexSearch
// build a temporary Regex, so they compile the pattern on every call.
struct Regex::Compiled {
  std::regex re;
};

namespace {

void Groups(const std::smatch& m, std::vector<std::string>* groups) {
  if (groups == nullptr) return;
  // Old contents go first; a group that took no part still adds an empty string, so indexes keep
  // to the pattern's group numbers.
  groups->clear();
  for (const auto& g : m) groups->push_back(g.str());
}

}  // namespace

Regex::Regex(const std::string& pattern) : compiled_(new Compiled{std::regex(pattern)}) {}
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

bool Regex::Match(const std::string& text, std::vector<std::string>* groups) const {
  std::smatch m;
  // A failed match returns before Groups, so the caller's vector keeps what it held.
  if (!std::regex_match(text, m, compiled_->re)) return false;
  Groups(m, groups);
  return true;
}

bool Regex::Search(const std::string& text, std::vector<std::string>* groups) const {
  std::smatch m;
  if (!std::regex_search(text, m, compiled_->re)) return false;
  Groups(m, groups);
  return true;
}

std::vector<std::vector<std::string>> Regex::SearchAll(const std::string& text) const {
  std::vector<std::vector<std::string>> all;
  for (std::sregex_iterator it(text.begin(), text.end(), compiled_->re), end; it != end; ++it) {
    all.emplace_back();
    Groups(*it, &all.back());
  }
  return all;
}

std::string Regex::Replace(const std::string& text, const std::string& format) const {
  return std::regex_replace(text, compiled_->re, format);
}

bool RegexMatch(const std::string& text, const std::string& pattern, std::vector<std::string>* groups) {
  return Regex(pattern).Match(text, groups);
}

bool RegexSearch(const std::string& text, const std::string& pattern, std::vector<std::string>* groups) {
  return Regex(pattern).Search(text, groups);
}

}  // namespace zn_test
