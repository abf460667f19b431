// Reader of the runtime's INI files: "[section]" headers, key=value lines,
// "#" comments. Keys and values are kept exactly as written (no trimming).
#ifndef ZNRT_RUNTIME_COMMON_INIT_CONFIG_H_
#define ZNRT_RUNTIME_COMMON_INIT_CONFIG_H_

#include <list>
#include <map>
#include <string>

class InitSection {
 public:
  // Adds the pair when the key is absent; the first value of a key wins.
  void insertItem(const std::string& key, const std::string& value);
  std::string getValue(const std::string& key) const;
  bool empty() const;
  void clear();
  const std::map<std::string, std::string>& items() const { return items_; }

 private:
  std::map<std::string, std::string> items_;
};

class InitConfig {
 public:
  // Parses the file into this object (a second file adds to it); false when
  // it cannot be opened.
  bool loadFile(const std::string& path);
  // "" when the section or the key is absent.
  std::string getValue(const std::string& section, const std::string& key) const;
  // -1 when getValue gives ""; otherwise the leading decimal number (0 when none).
  int getIntValue(const std::string& section, const std::string& key) const;

  const std::list<std::string>& sectionOrder() const { return section_order_; }
  const std::map<std::string, InitSection>& sections() const { return sections_; }

 private:
  void CompleteSection(std::string& name, InitSection& pending);

  std::list<std::string> section_order_;
  std::map<std::string, InitSection> sections_;
};

#endif  // ZNRT_RUNTIME_COMMON_INIT_CONFIG_H_
