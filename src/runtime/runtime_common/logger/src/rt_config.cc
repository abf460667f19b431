// The configuration store's single instance, its loading and generation of
// ./rt_config.json, and the key table with the 38 keys and their defaults.
#include "common/rt_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <string>

#include "common/json_depth.h"
#include "env/startup_env.h"
#include "platform/files.h"

namespace rt_service {

namespace {

// Default setter of one key: writes value at the key's path.
template <typename T>
RtConfigMsg Entry(const std::string& key, T value, int32_t group, std::string desc) {
  RtConfigMsg msg;
  std::vector<std::string> path = SplitStr(key, '/');
  msg.setter = [path, value](RtConfigPaser* store) { return store->SetCfgVal(path, value); };
  msg.group = group;
  msg.desc = std::move(desc);
  return msg;
}

std::map<std::string, RtConfigMsg> BuildKeyTable() {
  struct Item {
    std::string key;
    RtConfigMsg msg;
  };
  const std::string kPattern = "[%n] [%Y-%m-%d %H:%M:%S.%e] [%t] [%s:%#] [%l] : %v";
  // Listed in the order of the key documentation; the map orders them by path.
  std::vector<Item> items = {
      {"rt_service/server_address",
       Entry("rt_service/server_address", std::string("0.0.0.0:10088"), 4, "服务端监听端口，需要和client保持一致")},
      {"rt_service/infer_pool",
       Entry("rt_service/infer_pool", 32, 4,
             "server接受和处理同步推理请求的线程数，网络小、访问量大时，可以设置为32或者64")},
      {"rt_service/async_infer_pool",
       Entry("rt_service/async_infer_pool", 32, 4,
             "server接受和处理异步推理请求的线程数，网络小、访问量大时，可以设置为32或者64，如果只有异步接口，"
             "可以把infer_pool设置为0或者1，用来节约资源")},
      {"rt_service/use_dev_id",
       Entry("rt_service/use_dev_id", -1, 4, "使用的设备id,-1表示启用全部可用设备")},
      {"rt_basic/logger/trace_log_enable",
       Entry("rt_basic/logger/trace_log_enable", false, 4, "开启 tracing 功能\t,开启后会生成 trace.json 文件 ")},
      {"rt_basic/scpd_lock",
       Entry("rt_basic/scpd_lock", true, 4,
             "开启 scpd 锁，防止多线程下ce/ppe算子同时使用scpd；如果模型ce/ppe不共用scpd地址，可以设置为false")},
      {"rt_basic/hw_queue",
       Entry("rt_basic/hw_queue", 2, 4,
             "硬件算子队列线程池线程数量，可以设置为3，transformer类网络可以增加利用率，但会相应的增加CPU消耗")},
      {"rt_basic/tcm_size_threshold",
       Entry("rt_basic/tcm_size_threshold", INT32_MAX, 4, "TCM写使用DMA的阈值，默认为INT32_MAX，建议设置为128")},
      {"rt_basic/znrt_hw_perf_stat",
       Entry("rt_basic/znrt_hw_perf_stat", 0, 4,
             "性能输出与打印参数 value解析成8bit值[预留，目前只用到前3个bit位]bit0(对外发布) : 是否打印counter, 0: "
             "不打印, 1: 打印 bit1 : 是否打印shape info等信息, 0: 不打印, 1: 打印bit2 : 是否dump "
             "每一层的输入输出数据， 0: no dump, 1: dum``bit3 : 是否将counter值存储为csv文件；0: 不保存, 1: 保存")},
      {"rt_basic/znrt_runner_pool",
       Entry("rt_basic/znrt_runner_pool", 32, 4,
             "异步infer接口的总线程池大小，如果均调用同步infer接口则无效，如果请求较多，可以设置为16甚至32")},
      {"rt_basic/runner_increase_threshold",
       Entry("rt_basic/runner_increase_threshold", 3, 4,
             "每个runner大于多少平均个推理请求时，新增一个runner线程协助推理，希望有更多的runner时，可以设置为2")},
      {"rt_basic/runner_reduce_threshold",
       Entry("rt_basic/runner_reduce_threshold", 1, 4,
             "每个runner小于多少平均个推理请求时，减少一个协助推理的runner线程，默认值为1")},
      {"rt_basic/perf_debug", Entry("rt_basic/perf_debug", false, 4, "性能打印输出更多的信息，默认false")},
      {"rt_basic/time_send_interval",
       Entry("rt_basic/time_send_interval", 10, 4, "client心跳发送的间隔，单位s，默认值10")},
      {"rt_basic/time_detect_interval",
       Entry("rt_basic/time_detect_interval", 10, 4, "server心跳检查的间隔，单位s，默认值10")},
      {"rt_basic/heartbeat_count",
       Entry("rt_basic/heartbeat_count", 3, 4,
             "server端检查client心跳超时，超过设定的次数，将清除该进程对应的所有资源，默认值为3")},
      {"rt_basic/deadline", Entry("rt_basic/deadline", 120, 2, "rpc接口请求超时时间\t")},
      {"rt_basic/alarm", Entry("rt_basic/alarm", INT32_MAX, 2, "rpc接口请求报警时间")},
      // The runtime server runs on the local host only.
      {"rt_basic/server_ip",
       Entry("rt_basic/server_ip", std::string("localhost"), 2, "服务端的IP地址，目前只支持本机")},
      {"rt_basic/server_port",
       Entry("rt_basic/server_port", std::string("10088"), 2, "服务测的端口，需要与server保持一致")},
      {"rt_basic/base_runner",
       Entry("rt_basic/base_runner", 0, 2, "每个模型初始化runner数量，性能测试时可以默认设置为8或者更大一些")},
      {"rt_basic/max_runner",
       Entry("rt_basic/max_runner", 16, 2, "每个模型最大的后台runner数量，模型较多，资源较少时可以考虑设置为8")},
      {"rt_basic/hook_signal_enable",
       Entry("rt_basic/hook_signal_enable", false, 1,
             "是否启动信号捕捉，启动信号捕捉后，程序崩溃会生成相应的崩溃日志")},
      {"rt_basic/gdb_trace_enable",
       Entry("rt_basic/gdb_trace_enable", false, 1,
             "是否启用gdb来获取崩溃时更详细的函数调用栈信息，需要开启hook_signal_enable")},
      {"rt_basic/logger/name", Entry("rt_basic/logger/name", std::string("ZNRT"), 1, "日志器名称")},
      {"rt_basic/logger/output_dir", Entry("rt_basic/logger/output_dir", std::string("./"), 1, "tracing 和 log 输出位置")},
      {"rt_basic/logger/thread_pool_size",
       Entry("rt_basic/logger/thread_pool_size", 1, 1,
             "logger使用的异步线程池输出，当大于1时单线程信息也会随机输出,日志真实顺序需要通过时间戳来确定")},
      {"rt_basic/logger/pattern", Entry("rt_basic/logger/pattern", kPattern, 1, "日志输出格式")},
      {"rt_basic/logger/console/level", Entry("rt_basic/logger/console/level", 4, 1, "输出到控制台的日志等级")},
      {"rt_basic/logger/file/level", Entry("rt_basic/logger/file/level", 4, 1, "输出到文件的日志等级")},
      {"rt_basic/logger/file/file_name",
       Entry("rt_basic/logger/file/file_name", std::string("trace.log"), 1, "日志名称")},
      {"rt_basic/logger/file/max_size", Entry("rt_basic/logger/file/max_size", 5242880, 1, "日志备份大小")},
      {"rt_basic/logger/file/max_files",
       Entry("rt_basic/logger/file/max_files", 20, 1,
             "当日备份最大文件数,超过数量后进行滚动备份，删除旧的当日备份文件")},
      {"rt_basic/logger/file/backup_dir",
       Entry("rt_basic/logger/file/backup_dir", std::string("/data/logs/vq/"), 1,
             "备份文件目录，如果没有权限，则在当前目录下创建")},
      {"rt_basic/logger/file/is_truncate", Entry("rt_basic/logger/file/is_truncate", false, 1, "是否截断")},
      {"rt_basic/logger/file/max_day", Entry("rt_basic/logger/file/max_day", 7, 1, "日志最长保留日期")},
      {"rt_basic/logger/file/pid_enable",
       Entry("rt_basic/logger/file/pid_enable", false, 1, "日志文件名是否添加pid描述")},
      {"rt_basic/logger/enable", Entry("rt_basic/logger/enable", true, 1, "是否使能日志库")},
  };
  std::map<std::string, RtConfigMsg> table;
  for (auto& item : items) table.emplace(item.key, std::move(item.msg));
  return table;
}

// The group mask from RT_ENV_CONFIG at start-up, read like a decimal
// std::stoi; 7 (every group) when unset or unreadable.
int GroupMask() {
  const auto env = zn::env::Get("RT_ENV_CONFIG");
  if (!env) return 7;
  try {
    return std::stoi(*env);
  } catch (const std::exception&) {
    std::fputs("Failed to parse ENV{RT_ENV_CONFIG}\n", stdout);
    std::fflush(stdout);
    return 7;
  }
}

// A command line of one word that asks for the program's help or version
// (-h, --help, -v, --version: the flags of every program that loads the
// runtime), which the program answers by printing and ending.
bool AsksOnlyForHelpOrVersion(const std::vector<std::string>& arguments) {
  if (arguments.size() != 2) return false;
  for (const char* flag : {"-h", "--help", "-v", "--version"}) {
    if (arguments[1] == flag) return true;
  }
  return false;
}

// Writes text to path whole (the platform's writer: a new file renamed over
// the target, mode 0644), so that a process starting at the same time in the
// same directory never reads a partially written file, and a link at the
// name is replaced, never followed. A failure leaves the old file; the values
// stay in memory and are served from there.
bool WriteConfigFile(const std::string& path, const std::string& text) {
  zn::platform::PrivateFileWriter file(path, 0644);
  return file.Write(text.data(), text.size()) && file.Commit() == 0;
}

}  // namespace

// Built while the library loads, before the error-code table registers its
// rows (whose first debug line creates the logger, which reads this table).
std::map<std::string, RtConfigMsg> RtConfigPaser::init_objs_map __attribute__((init_priority(200))) =
    BuildKeyTable();

std::vector<std::string> SplitStr(std::string s, char sep) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::vector<std::string> pieces;
  std::string::size_type start = 0;
  for (;;) {
    auto pos = s.find(sep, start);
    if (pos == std::string::npos) {
      pieces.push_back(s.substr(start));
      break;
    }
    pieces.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
  return pieces;
}

namespace {

// Follows the members of a document as the JSON library reads them and notes
// the keys an object gives more than once, which the library's document keeps
// only the last of. Configuration files are a few levels deep: the scan ends
// at the depth bound of the runtime's documents (what lies deeper is not
// looked at), so a file of deep nesting costs no more than its document.
class RepeatedKeyScan : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit RepeatedKeyScan(std::vector<RepeatedCfgKey>& out) : out_(out) {}

  bool null() override { return Value(); }
  bool boolean(bool) override { return Value(); }
  bool number_integer(number_integer_t) override { return Value(); }
  bool number_unsigned(number_unsigned_t) override { return Value(); }
  bool number_float(number_float_t, const string_t&) override { return Value(); }
  bool string(string_t&) override { return Value(); }
  bool binary(binary_t&) override { return Value(); }
  bool start_object(std::size_t) override {
    if (frames_.size() >= zn::kMaxDocumentDepth) return false;
    Enter();
    frames_.push_back(Frame{true, {}, std::string(), 0});
    return true;
  }
  bool key(string_t& name) override {
    Frame& f = frames_.back();
    f.member = name;
    size_t& seen = f.keys[name];
    ++seen;
    if (seen >= 2) {
      const std::string path = PathTo(name);
      auto at = index_.find(path);
      if (at == index_.end()) {
        index_.emplace(path, out_.size());
        out_.push_back({path, seen});
      } else {
        out_[at->second].times = std::max(out_[at->second].times, seen);
      }
    }
    return true;
  }
  bool end_object() override { return Leave(); }
  bool start_array(std::size_t) override {
    if (frames_.size() >= zn::kMaxDocumentDepth) return false;
    Enter();
    frames_.push_back(Frame{false, {}, std::string(), 0});
    return true;
  }
  bool end_array() override { return Leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  struct Frame {
    bool object;
    std::map<std::string, size_t> keys;  // of an object: how often each key came
    std::string member;                  // of an object: the key being read
    size_t element;                      // of an array: the element being read
  };
  // A value inside an array takes the array's next index.
  void Enter() {
    if (!frames_.empty() && !frames_.back().object) frames_.back().member = std::to_string(frames_.back().element++);
  }
  bool Value() {
    Enter();
    return true;
  }
  bool Leave() {
    frames_.pop_back();
    return true;
  }
  std::string PathTo(const std::string& name) const {
    std::string path;
    for (size_t i = 0; i + 1 < frames_.size(); ++i) path += frames_[i].member + "/";
    return path + name;
  }

  std::vector<RepeatedCfgKey>& out_;
  std::vector<Frame> frames_;
  std::map<std::string, size_t> index_;  // path -> its entry of out_
};

}  // namespace

bool ParseCfgDocument(std::istream& in, nlohmann::json* doc, std::string* error,
                      std::vector<RepeatedCfgKey>* repeated) {
  try {
    nlohmann::json value;
    if (repeated == nullptr) {
      // operator>> reads one JSON value and leaves whatever follows it.
      in >> value;
    } else {
      // The text is read twice, as the document and for its keys, each
      // reading one value and nothing after it.
      const std::string text(std::istreambuf_iterator<char>(in), {});
      std::istringstream first(text);
      first >> value;
      repeated->clear();
      RepeatedKeyScan scan(*repeated);
      nlohmann::json::sax_parse(text, &scan, nlohmann::json::input_format_t::json, /*strict=*/false);
    }
    if (doc) *doc = std::move(value);
    return true;
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return false;
  }
}

namespace {
// The generated file is a few kilobytes; a settings file far beyond that is
// not one.
constexpr size_t kMaxConfigBytes = size_t{16} << 20;
}  // namespace

RtConfigPaser::RtConfigPaser() : json_(nullptr), path_("./rt_config.json"), initialized_(false) { Init(); }

RtConfigPaser::RtConfigPaser(DefaultsOnly) : json_(nlohmann::json::object()), initialized_(true) {
  for (auto& [key, msg] : init_objs_map) msg.setter(this);
}

const nlohmann::json& RtConfigPaser::DefaultDocument() {
  static const RtConfigPaser defaults{DefaultsOnly{}};
  return defaults.json_;
}

RtConfigPaser& RtConfigPaser::Instance() {
  static RtConfigPaser instance;
  return instance;
}

bool RtConfigPaser::Init() {
  struct stat st;
  if (::lstat(path_.c_str(), &st) == 0) {  // any kind of entry, even a dangling link
    // A FIFO, a device or a folder there fails as an unreadable file does,
    // without waiting for a writer; the bound keeps a sparse or endless file
    // from being read whole.
    std::string text, error;
    struct stat file;
    const bool read = zn::platform::ReadUserFile(path_, kMaxConfigBytes, &text, &error, &file);
    if (read && zn::platform::OwnedByAnotherUser(file)) {
      const std::string dir = std::filesystem::path(path_).parent_path().string();
      struct stat folder;
      if (::stat(dir.empty() ? "." : dir.c_str(), &folder) != 0 || zn::platform::OthersMayWrite(folder)) {
        std::fprintf(stderr,
                     "%s refused: it belongs to uid %u and other users may write its folder; the defaults are "
                     "used\n",
                     path_.c_str(), static_cast<unsigned>(file.st_uid));
        FillDefaults();
        initialized_ = true;
        return true;
      }
    }
    std::istringstream in(text);
    std::vector<RepeatedCfgKey> repeated;
    if (!read || !ParseCfgDocument(in, &json_, &error, &repeated)) {
      // stdio, not iostreams: this runs during library initialisation, before
      // the standard streams are guaranteed to exist.
      std::fprintf(stderr, "Can't parse %s:  %s, please check rt_config.json \n", path_.c_str(), error.c_str());
      initialized_ = false;
      std::exit(-1);
    }
    // Files that give a key twice have always been read with the last one
    // counting; refusing them now would stop programs that ran. Saying so
    // shows which of two values the process took. A file of thousands of
    // repeated keys says the first ones and how many more.
    constexpr size_t kRepeatedLines = 16;
    for (size_t i = 0; i < repeated.size() && i < kRepeatedLines; ++i) {
      std::fprintf(stderr, "Key %s of %s is given %zu times: the last one counts\n", repeated[i].path.c_str(),
                   path_.c_str(), repeated[i].times);
    }
    if (repeated.size() > kRepeatedLines) {
      std::fprintf(stderr, "%zu more keys of %s are given more than once: the last one of each counts\n",
                   repeated.size() - kRepeatedLines, path_.c_str());
    }
    initialized_ = true;
    return true;
  }
  Generate();
  initialized_ = true;
  return true;
}

void RtConfigPaser::FillDefaults() {
  json_ = nlohmann::json();
  const int mask = GroupMask();
  for (auto& [key, msg] : init_objs_map) {
    if ((mask & msg.group) != 0 || msg.group == 1) msg.setter(this);
  }
}

void RtConfigPaser::Generate() {
  FillDefaults();
  // A program asked only for its help or version leaves its folder as it
  // found it; the generated values serve it from memory, as when the file
  // cannot be made.
  if (AsksOnlyForHelpOrVersion(zn::env::StartArguments())) return;
  const std::string text = json_.dump(4);
  if (!WriteConfigFile(path_, text)) {
    std::fprintf(stderr, "Can not open file : %s\n", path_.c_str());
  }
}

}  // namespace rt_service
