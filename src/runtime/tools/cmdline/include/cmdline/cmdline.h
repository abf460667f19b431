// A small command-line parser: options are declared at run time (long name,
// optional one-letter short name, description, required flag, default value,
// value reader), the argument vector is parsed, and typed values are read back
// by long name. Mistakes on the command line are collected as error texts,
// never thrown; only declaration and lookup mistakes of the program throw.
// Shared by the command-line tools; nothing here knows any one tool's options
// except through the version printer and the usage footer they install.
#pragma once

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

namespace cmdline {

class cmdline_error : public std::exception {
 public:
  explicit cmdline_error(std::string msg) : msg_(std::move(msg)) {}
  const char* what() const noexcept override { return msg_.c_str(); }

 private:
  std::string msg_;
};

namespace detail {

// Text to value. Numbers must fill the whole text (no trailing characters,
// white space included) and fit the target type; bools take only 0 and 1.
template <typename T>
struct lexical_cast_t {
  static T cast(const std::string& text) {
    std::istringstream ss(text);
    T value{};
    if (!(ss >> value) || ss.peek() != std::char_traits<char>::eof()) {
      throw std::bad_cast();
    }
    return value;
  }
};

template <>
struct lexical_cast_t<bool> {
  static bool cast(const std::string& text) {
    std::istringstream ss(text);
    bool value = false;
    if (!(ss >> std::noboolalpha >> value) || ss.peek() != std::char_traits<char>::eof()) {
      throw std::bad_cast();
    }
    return value;
  }
};

template <>
struct lexical_cast_t<std::string> {
  static std::string cast(const std::string& text) { return text; }
};

template <typename T>
T lexical_cast(const std::string& text) {
  return lexical_cast_t<T>::cast(text);
}

inline std::string demangle(const std::string& name) {
  int status = 0;
  char* p = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  std::string out = (status == 0 && p != nullptr) ? std::string(p) : name;
  std::free(p);
  return out;
}

template <typename T>
std::string readable_typename() {
  return demangle(typeid(T).name());
}
template <>
inline std::string readable_typename<std::string>() {
  return "string";
}

// Default values as text: numbers in decimal, bools as 1 or 0.
template <typename T>
std::string default_value(const T& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

}  // namespace detail

template <typename T>
struct default_reader {
  T operator()(const std::string& text) const { return detail::lexical_cast<T>(text); }
};

// Admits only the listed values (exact comparison).
template <typename T>
class oneof_reader {
 public:
  oneof_reader() = default;
  explicit oneof_reader(std::vector<T> values) : values_(std::move(values)) {}
  T operator()(const std::string& text) const {
    T v = detail::lexical_cast<T>(text);
    if (std::find(values_.begin(), values_.end(), v) == values_.end()) throw cmdline_error("");
    return v;
  }
  void add(const T& v) { values_.push_back(v); }

 private:
  std::vector<T> values_;
};

template <typename T>
oneof_reader<T> oneof(std::vector<T> values) {
  return oneof_reader<T>(std::move(values));
}

// Admits values from lowest to highest, both inclusive; text that does not
// convert, or a value outside, is refused ("range_error").
template <typename T>
class range_reader {
 public:
  range_reader(const T& low, const T& high) : low_(low), high_(high) {}
  T operator()(const std::string& text) const {
    T v = detail::lexical_cast<T>(text);
    if (v < low_ || v > high_) throw cmdline_error("range_error");
    return v;
  }

 private:
  T low_;
  T high_;
};

template <typename T>
range_reader<T> range(const T& low, const T& high) {
  return range_reader<T>(low, high);
}

class parser {
 public:
  parser() = default;
  ~parser() {
    for (auto& kv : options_) delete kv.second;
  }
  parser(const parser&) = delete;
  parser& operator=(const parser&) = delete;

  // Flag.
  void add(const std::string& name, char short_name = 0, const std::string& desc = "") {
    if (options_.count(name)) throw cmdline_error("multiple definition: " + name);
    insert(name, new option_without_value(name, short_name, desc));
  }

  template <typename T>
  void add(const std::string& name, char short_name = 0, const std::string& desc = "", bool need = true,
           const T def = T()) {
    add(name, short_name, desc, need, def, default_reader<T>());
  }

  template <typename T, typename F>
  void add(const std::string& name, char short_name, const std::string& desc, bool need, const T def,
           F reader) {
    if (options_.count(name)) throw cmdline_error("multiple definition: " + name);
    insert(name, new option_with_value_with_reader<T, F>(name, short_name, need, def, desc, reader));
  }

  // Program-specific pieces: the usage footer and the version printer.
  void set_footer(const std::string& footer) { footer_ = footer; }
  void set_version_printer(std::function<void()> printer) { version_printer_ = std::move(printer); }
  void set_program_name(const std::string& name) { prog_name_ = name; }

  bool exist(const std::string& name) const {
    auto it = options_.find(name);
    if (it == options_.end()) throw cmdline_error("there is no flag: --" + name);
    return it->second->has_set();
  }

  template <typename T>
  const T& get(const std::string& name) const {
    auto it = options_.find(name);
    if (it == options_.end()) throw cmdline_error("there is no flag: --" + name);
    auto* p = dynamic_cast<const option_with_value<T>*>(it->second);
    if (p == nullptr) throw cmdline_error("type mismatch flag '" + name + "'");
    return p->get();
  }

  const std::vector<std::string>& rest() const { return others_; }
  const std::vector<std::string>& errors() const { return errors_; }

  bool parse(int argc, const char* const argv[]) {
    errors_.clear();
    others_.clear();
    if (argc < 1) {
      errors_.push_back("argument number must be longer than 0");
      return false;
    }
    if (prog_name_.empty()) prog_name_ = argv[0] ? argv[0] : "";

    std::map<char, std::string> lookup;
    for (auto& kv : options_) {
      if (kv.first.empty()) continue;
      const char c = kv.second->short_name();
      if (c == 0) continue;
      if (lookup.count(c)) {
        errors_.push_back(std::string("short option '") + c + "' is ambiguous");
        return false;
      }
      lookup[c] = kv.first;
    }

    // Help and the version take nothing after them: a word there is an
    // error (and the flag is not set), never dropped while the help or the
    // version is printed and the program ends with 0.
    auto set_flag = [&](const std::string& name, const std::string& typed, int at) {
      if ((name == "help" || name == "version") && at + 1 < argc) {
        errors_.push_back("unexpected argument \"" + std::string(argv[at + 1] ? argv[at + 1] : "") + "\" after " +
                          typed);
        return;
      }
      set_option(name);
    };
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i] ? argv[i] : "";
      if (arg.compare(0, 2, "--") == 0) {
        const std::string body = arg.substr(2);
        const size_t eq = body.find('=');
        if (eq != std::string::npos) {
          set_option(body.substr(0, eq), body.substr(eq + 1));
          continue;
        }
        auto it = options_.find(body);
        if (it == options_.end()) {
          errors_.push_back("undefined option: --" + body);
          continue;
        }
        if (!it->second->has_value()) {
          set_flag(body, arg, i);
          continue;
        }
        if (i + 1 >= argc) {
          errors_.push_back("option needs value: --" + body);
          continue;
        }
        ++i;
        set_option(body, argv[i] ? argv[i] : "");
      } else if (arg.compare(0, 1, "-") == 0) {
        if (arg.size() == 1) continue;
        for (size_t j = 1; j + 1 < arg.size(); ++j) {
          const char c = arg[j];
          auto it = lookup.find(c);
          if (it == lookup.end()) {
            errors_.push_back(std::string("undefined short option: -") + c);
            continue;
          }
          set_option(it->second);
        }
        const char last = arg.back();
        auto it = lookup.find(last);
        if (it == lookup.end()) {
          errors_.push_back(std::string("undefined short option: -") + last);
          continue;
        }
        if (i + 1 < argc && options_[it->second]->has_value()) {
          ++i;
          set_option(it->second, argv[i] ? argv[i] : "");
        } else {
          set_flag(it->second, arg, i);
        }
      } else {
        others_.push_back(arg);
      }
    }

    for (auto& kv : options_) {
      if (!kv.second->valid()) errors_.push_back("need option: --" + kv.first);
    }
    return errors_.empty();
  }

  // Adds --help and --version, parses, and prints what is due. True when
  // something was printed (usage, help, version or errors).
  bool parse_check(int argc, char* argv[]) {
    if (!options_.count("help")) add("help", 'h', "print help information");
    if (!options_.count("version")) add("version", 'v', "print version information");
    const bool ok = parse(argc, argv);
    if (argc == 1 && !ok) {
      std::cerr << usage();
      return true;
    }
    if (exist("help")) {
      std::cerr << usage();
      return true;
    }
    if (exist("version")) {
      if (version_printer_) version_printer_();
      return true;
    }
    if (!ok) {
      for (const auto& e : errors_) std::cerr << e << std::endl;
      std::cerr << std::endl << usage();
      return true;
    }
    return false;
  }

  std::string usage() const {
    std::ostringstream os;
    os << "usage: " << prog_name_ << " ";
    for (const auto* o : ordered_) {
      if (o->must()) os << o->short_description() << " ";
    }
    os << "[options] ... " << std::endl;
    os << "options:" << std::endl;
    size_t width = 0;
    for (const auto* o : ordered_) width = std::max(width, o->name().size());
    for (const auto* o : ordered_) {
      if (o->short_name()) {
        os << "  -" << o->short_name() << ", ";
      } else {
        os << "      ";
      }
      os << "--" << o->name() << std::string(width + 4 - o->name().size(), ' ') << o->description()
         << std::endl;
    }
    os << footer_;
    return os.str();
  }

 private:
  class option_base {
   public:
    virtual ~option_base() = default;
    virtual bool has_value() const = 0;
    virtual bool set() = 0;
    virtual bool set(const std::string& value) = 0;
    virtual bool has_set() const = 0;
    virtual bool valid() const = 0;
    virtual bool must() const = 0;
    virtual const std::string& name() const = 0;
    virtual char short_name() const = 0;
    virtual const std::string& description() const = 0;
    virtual std::string short_description() const = 0;
  };

  class option_without_value : public option_base {
   public:
    option_without_value(const std::string& name, char short_name, const std::string& desc)
        : nam_(name), snam_(short_name), desc_(desc) {}
    bool has_value() const override { return false; }
    bool set() override {
      has_ = true;
      return true;
    }
    bool set(const std::string&) override { return false; }
    bool has_set() const override { return has_; }
    bool valid() const override { return true; }
    bool must() const override { return false; }
    const std::string& name() const override { return nam_; }
    char short_name() const override { return snam_; }
    const std::string& description() const override { return desc_; }
    std::string short_description() const override { return "--" + nam_; }

   private:
    std::string nam_;
    char snam_;
    std::string desc_;
    bool has_ = false;
  };

  template <typename T>
  class option_with_value : public option_base {
   public:
    option_with_value(const std::string& name, char short_name, bool need, const T& def,
                      const std::string& desc)
        : nam_(name), snam_(short_name), need_(need), def_(def), actual_(def) {
      desc_ = full_description(desc);
    }
    const T& get() const { return actual_; }
    bool has_value() const override { return true; }
    bool set() override { return false; }
    bool set(const std::string& value) override {
      try {
        actual_ = read(value);
        has_ = true;
      } catch (const std::exception&) {
        return false;
      }
      return true;
    }
    bool has_set() const override { return has_; }
    bool valid() const override { return !(need_ && !has_); }
    bool must() const override { return need_; }
    const std::string& name() const override { return nam_; }
    char short_name() const override { return snam_; }
    const std::string& description() const override { return desc_; }
    std::string short_description() const override {
      return "--" + nam_ + "=" + detail::readable_typename<T>();
    }

   protected:
    std::string full_description(const std::string& desc) const {
      return desc + " (" + detail::readable_typename<T>() +
             (need_ ? "" : " [=" + detail::default_value<T>(def_) + "]") + ")";
    }
    virtual T read(const std::string& s) = 0;

    std::string nam_;
    char snam_;
    bool need_;
    std::string desc_;
    bool has_ = false;
    T def_;
    T actual_;
  };

  template <typename T, typename F>
  class option_with_value_with_reader : public option_with_value<T> {
   public:
    option_with_value_with_reader(const std::string& name, char short_name, bool need, const T& def,
                                  const std::string& desc, F reader)
        : option_with_value<T>(name, short_name, need, def, desc), reader_(reader) {}

   private:
    T read(const std::string& s) override { return reader_(s); }
    F reader_;
  };

  void insert(const std::string& name, option_base* o) {
    options_[name] = o;
    ordered_.push_back(o);
  }

  void set_option(const std::string& name) {
    auto it = options_.find(name);
    if (it == options_.end()) {
      errors_.push_back("undefined option: --" + name);
      return;
    }
    if (!it->second->set()) errors_.push_back("option needs value: --" + name);
  }

  void set_option(const std::string& name, const std::string& value) {
    auto it = options_.find(name);
    if (it == options_.end()) {
      errors_.push_back("undefined option: --" + name);
      return;
    }
    if (!it->second->set(value)) errors_.push_back("option value is invalid: --" + name + "=" + value);
  }

  std::map<std::string, option_base*> options_;
  std::vector<option_base*> ordered_;
  std::string footer_;
  std::function<void()> version_printer_;
  std::string prog_name_;
  std::vector<std::string> others_;
  std::vector<std::string> errors_;
};

}  // namespace cmdline
