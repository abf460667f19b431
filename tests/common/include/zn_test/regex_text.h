// Regular expressions (ECMAScript, as std::regex) for the tests, compiled
// once (regex_text.cc in zn_test_support): <regex>'s compiler and matchers
// cost seconds of compile time in every test file that instantiates them.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace zn_test {

// A compiled pattern, for one used on many texts. Throws std::regex_error
// on a malformed pattern. Groups are filled as std::smatch holds them:
// [0] the whole match, [i] group i ("" where a group took no part).
class Regex {
 public:
  explicit Regex(const std::string& pattern);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  // The whole text matches (std::regex_match).
  bool Match(const std::string& text, std::vector<std::string>* groups = nullptr) const;
  // Some part of the text matches (std::regex_search): the first match.
  bool Search(const std::string& text, std::vector<std::string>* groups = nullptr) const;
  // The groups of every match in turn, left to right (std::sregex_iterator).
  std::vector<std::vector<std::string>> SearchAll(const std::string& text) const;
  // Every match replaced by format, "$1" naming group 1 (std::regex_replace).
  std::string Replace(const std::string& text, const std::string& format) const;

 private:
  struct Compiled;
  std::unique_ptr<Compiled> compiled_;
};

// One-off forms of the above.
bool RegexMatch(const std::string& text, const std::string& pattern, std::vector<std::string>* groups = nullptr);
bool RegexSearch(const std::string& text, const std::string& pattern, std::vector<std::string>* groups = nullptr);

}  // namespace zn_test
