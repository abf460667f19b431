// A small INI-style settings reader: "[section]" headers, "key = value"
// lines and "#" comments, loaded once and looked up by section and key.
#ifndef TALVO_COMMON_INI_CONFIG_H_
#define TALVO_COMMON_INI_CONFIG_H_

#include <map>
#include <string>

namespace zndriver {

class CConfig {
 public:
  // Section name -> key -> value, ordered byte-wise.
  typedef std::map<std::string, std::map<std::string, std::string>> SectionMap;

  CConfig() = default;
  ~CConfig() = default;

  // Replaces the table with the file's contents; false (and an empty table)
  // when the file cannot be opened.
  bool ReadConfig(const std::string& filename);

  // Lookups give the caller's default for an absent section or key. A null
  // argument is refused with std::logic_error.
  std::string ReadString(const char* section, const char* item, const char* default_value);
  // Decimal, lenient (leading digits; none gives 0); low 32 bits kept.
  int ReadInt(const char* section, const char* item, const int& default_value);
  // Decimal or exponent form, lenient, narrowed to float.
  float ReadFloat(const char* section, const char* item, const float& default_value);

  SectionMap GetMaps();

  // One line of the grammar: true for a section header (section written) or
  // an accepted key line (key and value written).
  bool AnalyseLine(const std::string& line, std::string& section, std::string& key,
                   std::string& value);
  // Removes spaces and tabs at both ends.
  void Trim(std::string& str);
  bool IsSpace(char c);
  bool IsCommentChar(char c);

 private:
  // The stored value, or null when the section or key is absent.
  const std::string* Find(const char* section, const char* item) const;

  SectionMap settings_;
};

}  // namespace zndriver

#endif  // TALVO_COMMON_INI_CONFIG_H_
