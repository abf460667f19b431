// Model-file encryption. An encrypted model file is still a model-file
// container: "config" stays readable, every other record is encrypted with
// the die's model key (key store of the crypto engine, never a key in code),
// and the record "encryption" names the cipher and holds the file's IV.
// Each record is encrypted as body || SHA-256(body) with its own IV derived
// from the file's IV and the record name, so that no two records share a key
// stream and a wrong key or IV is detected instead of yielding garbage.
#include <ext/stdio_filebuf.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <memory>

#include <nlohmann/json.hpp>

#include "common/json_depth.h"
#include "common/logging.h"
#include "hx_rt/hx_rt.h"
#include "internal.h"
#include "platform/files.h"
#include "serialize/inline_container.h"
#include "zncrypto.h"

namespace hx_rt {

using json = nlohmann::json;
using runtime::log::cerror;

const char* const kEncryptionRecord = "encryption";

namespace {

// The die's model-file cipher: SM4 in OFB mode keyed from key group 1 of the
// crypto engine's key store, as the runtime's other model-file helpers use.
constexpr uint32_t kModelCipher = ZNCRYPTO_SM4_OFB;
constexpr uint32_t kModelKeyGroup = 1;
constexpr const char* kCipherName = "SM4-OFB";
constexpr size_t kDigestBytes = 32;
// One request per piece keeps each engine request bounded.
constexpr size_t kPiece = 4u << 20;

bool Sha256(const void* data, size_t n, unsigned char* out) {
  unsigned int len = 0;
  return EVP_Digest(data, n, out, &len, EVP_sha256(), nullptr) == 1 && len == kDigestBytes;
}

// The IV of one record: the first 16 bytes of SHA-256(file IV || name).
bool RecordIv(const Iv& iv, const std::string& name, Iv* out) {
  std::string seed(reinterpret_cast<const char*>(iv.data()), iv.size());
  seed += name;
  unsigned char d[kDigestBytes];
  if (!Sha256(seed.data(), seed.size(), d)) return false;
  std::memcpy(out->data(), d, kIvBytes);
  return true;
}

// OFB is a stream mode: pieces after the first continue the key stream, so
// each piece starts from the IV the previous piece ended with. The engine
// takes a fresh IV per request; the stream position is kept by encrypting
// whole 16-byte pieces and chaining with the last output block of the key
// stream (ciphertext XOR plaintext).
bool RunCipher(const Iv& iv, const unsigned char* in, size_t n, unsigned char* out, bool encrypt) {
  Iv cur = iv;
  for (size_t off = 0; off < n;) {
    const size_t len = n - off < kPiece ? n - off : kPiece;
    zncrypto_request r;
    std::memset(&r, 0, sizeof r);
    r.algorithm = kModelCipher;
    r.input = in + off;
    r.input_len = len;
    r.output = out + off;
    r.key_len = 16;
    r.iv = cur.data();
    r.iv_len = kIvBytes;
    r.encrypt = encrypt ? 1 : 0;
    r.key_source = 1;
    r.key_group = kModelKeyGroup;
    const int rc = zncrypto_operate(&r);
    if (rc != ZNCRYPTO_OK) {
      cerror("Model-file cipher request failed (%d)!", rc);
      return false;
    }
    off += len;
    if (off < n) {
      // kPiece is a multiple of 16: the next key-stream block follows the
      // last one of this piece.
      for (size_t i = 0; i < kIvBytes; ++i) cur[i] = in[off - kIvBytes + i] ^ out[off - kIvBytes + i];
    }
  }
  return true;
}

std::string Hex(const unsigned char* p, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(kHex[p[i] >> 4]);
    s.push_back(kHex[p[i] & 15]);
  }
  return s;
}

bool Unhex(const std::string& s, unsigned char* out, size_t n) {
  if (s.size() != 2 * n) return false;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < n; ++i) {
    const int h = nib(s[2 * i]), l = nib(s[2 * i + 1]);
    if (h < 0 || l < 0) return false;
    out[i] = static_cast<unsigned char>(h * 16 + l);
  }
  return true;
}

std::string MarkerText(const Iv& iv) {
  json j = {{"cipher", kCipherName}, {"key_group", kModelKeyGroup}, {"iv", Hex(iv.data(), iv.size())}};
  return j.dump();
}

// The model file a caller names, opened as its IV file is (a regular file
// only, never waited on: a FIFO would hold the open, or its reads, for ever)
// and read through the very descriptor that was checked.
class ModelInput {
 public:
  // who: "encrypt" or "decrypt", for the lines.
  ModelInput(const char* who, const std::string& path) {
    const int fd = zn::platform::OpenRegularFile(path);
    if (fd < 0) {
      const std::string why = zn::platform::RegularFileErrorText(errno);
      cerror("Zno %s: %s cannot be read: %s!", who, path.c_str(), why.c_str());
      return;
    }
    buf_ = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, std::ios::in);  // closes fd
    in_ = std::make_unique<std::istream>(buf_.get());
    reader_ = std::make_unique<zn::serialize::StreamReader>(in_.get());
    if (!reader_->Status()) {
      cerror("Zno %s: %s is not a readable model file!", who, path.c_str());
      reader_.reset();
    }
  }
  // Null when the file cannot be opened or is not a model file (a line said
  // which).
  zn::serialize::StreamReader* reader() { return reader_.get(); }

 private:
  std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> buf_;
  std::unique_ptr<std::istream> in_;
  std::unique_ptr<zn::serialize::StreamReader> reader_;
};

// Records other than the container's own and the marker, in file order.
std::vector<std::string> PayloadRecords(zn::serialize::StreamReader& reader) {
  std::vector<std::string> out;
  for (auto& name : reader.getAllRecords()) {
    if (name.rfind(".data/", 0) == 0 || name == kEncryptionRecord) continue;
    out.push_back(name);
  }
  return out;
}

bool RawRecord(zn::serialize::StreamReader& reader, const std::string& name, std::string* out) {
  auto rec = reader.getRecord(name);
  if (rec.first == nullptr && rec.second > 0) return false;
  out->assign(static_cast<const char*>(rec.first), rec.first ? rec.second : 0);
  std::free(rec.first);
  return true;
}

// Writes the records to a new container at path, privately (mode 0600: a
// decrypted model is as secret as the key) and whole or not at all; a link
// planted at path is replaced, never followed. False on failure, with path
// left as it was.
bool WriteContainer(const std::string& path, const std::vector<std::pair<std::string, std::string>>& records) {
  zn::platform::PrivateFileWriter file(path);
  if (!file.ok()) {
    cerror("Writing model file %s failed: %s", path.c_str(), std::strerror(file.error()));
    return false;
  }
  try {
    // The writer always takes the bytes: a failed write is remembered by the
    // file and refuses the commit, rather than ending the process in the
    // container's own failure check.
    zn::serialize::StreamWriter writer(path, [&file](const void* data, size_t n) {
      file.Write(data, n);
      return n;
    });
    for (const auto& r : records) writer.writeRecord(r.first, r.second.data(), r.second.size());
    writer.writeEndOfFile();
  } catch (const std::exception& e) {
    cerror("Writing model file %s failed: %s", path.c_str(), e.what());
    return false;
  }
  if (file.Commit() != 0) {
    cerror("Writing model file %s failed: %s", path.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

bool ReadIvFile(const std::string& path, Iv* iv) {
  iv->fill(0);
  static_assert(kIvBytes == zn::platform::kIvBytes, "one IV size");
  size_t size = 0;
  switch (zn::platform::ReadIvFile(path, iv->data(), &size)) {
    case zn::platform::IvFileStatus::kOk:
      return true;
    case zn::platform::IvFileStatus::kUnreadable: {
      const std::string why = zn::platform::RegularFileErrorText(errno);
      cerror("Zno: IV file %s cannot be read: %s!", path.c_str(), why.c_str());
      return false;
    }
    case zn::platform::IvFileStatus::kTooLarge:
      cerror("Zno: IV file %s is larger than %zu bytes: not an IV file!", path.c_str(),
             zn::platform::kMaxIvFileBytes);
      return false;
    case zn::platform::IvFileStatus::kTooShort:
      cerror("Zno: IV file %s holds %zu bytes; the IV needs %zu!", path.c_str(), size, kIvBytes);
      return false;
  }
  return false;
}

bool EncryptRecord(const std::string& name, const Iv& iv, const std::string& plain, std::string* out) {
  Iv riv{};
  if (!RecordIv(iv, name, &riv)) return false;
  std::string body = plain;
  unsigned char d[kDigestBytes];
  if (!Sha256(plain.data(), plain.size(), d)) return false;
  body.append(reinterpret_cast<const char*>(d), kDigestBytes);
  out->assign(body.size(), '\0');
  return RunCipher(riv, reinterpret_cast<const unsigned char*>(body.data()), body.size(),
                   reinterpret_cast<unsigned char*>(&(*out)[0]), true);
}

bool DecryptRecord(const std::string& name, const Iv& iv, const std::string& body, std::string* out) {
  if (body.size() < kDigestBytes) return false;
  Iv riv{};
  if (!RecordIv(iv, name, &riv)) return false;
  std::string plain(body.size(), '\0');
  if (!RunCipher(riv, reinterpret_cast<const unsigned char*>(body.data()), body.size(),
                 reinterpret_cast<unsigned char*>(&plain[0]), false)) {
    return false;
  }
  const size_t n = plain.size() - kDigestBytes;
  unsigned char d[kDigestBytes];
  if (!Sha256(plain.data(), n, d) || std::memcmp(d, plain.data() + n, kDigestBytes) != 0) return false;
  plain.resize(n);
  *out = std::move(plain);
  return true;
}

bool ParseEncryptionRecord(const std::string& text, Iv* iv) {
  try {
    // The record comes from the file: read with the same bounds as its
    // other JSON records.
    const json j = zn::ParseBounded(text, json::input_format_t::json);
    if (!j.is_object() || j.value("cipher", std::string()) != kCipherName ||
        j.value("key_group", -1) != static_cast<int>(kModelKeyGroup)) {
      return false;
    }
    return Unhex(j.at("iv").get<std::string>(), iv->data(), iv->size());
  } catch (const std::exception&) {
    return false;
  }
}

int ZnoEncrypt(const std::string& input_path, const unsigned char* iv, const std::string& output_path) {
  if (iv == nullptr || input_path.empty() || output_path.empty()) {
    cerror("Zno encrypt: input path, IV and output path are all needed!");
    return HX_INPUT_PARAMS_IS_EMPTY;
  }
  ModelInput input("encrypt", input_path);
  if (input.reader() == nullptr) return HX_ZNO_ENCRYPT_ERROR;
  zn::serialize::StreamReader& reader = *input.reader();
  if (reader.hasRecord(kEncryptionRecord)) {
    cerror("Zno encrypt: %s is already encrypted!", input_path.c_str());
    return HX_ZNO_ENCRYPT_ERROR;
  }
  Iv file_iv{};
  std::memcpy(file_iv.data(), iv, kIvBytes);
  std::vector<std::pair<std::string, std::string>> records;
  for (const auto& name : PayloadRecords(reader)) {
    std::string body, enc;
    if (!RawRecord(reader, name, &body)) {
      cerror("Zno encrypt: record %s of %s cannot be read!", name.c_str(), input_path.c_str());
      return HX_ZNO_ENCRYPT_ERROR;
    }
    if (name == "config") {
      records.emplace_back(name, std::move(body));
      continue;
    }
    if (!EncryptRecord(name, file_iv, body, &enc)) {
      cerror("Zno encrypt: record %s cannot be encrypted with this die's model key!", name.c_str());
      return HX_ZNO_ENCRYPT_ERROR;
    }
    records.emplace_back(name, std::move(enc));
  }
  records.emplace_back(kEncryptionRecord, MarkerText(file_iv));
  if (!WriteContainer(output_path, records)) {
    cerror("Zno encrypt: %s cannot be written!", output_path.c_str());
    return HX_ZNO_ENCRYPT_ERROR;
  }
  return HX_SUCCESS;
}

int ZnoDecrypt(const std::string& input_path, const std::string& iv_path, const std::string& output_path) {
  if (input_path.empty() || output_path.empty()) {
    cerror("Zno decrypt: input and output paths are needed!");
    return HX_INPUT_PARAMS_IS_EMPTY;
  }
  Iv iv{};
  if (!ReadIvFile(iv_path, &iv)) return HX_ZNO_DECRYPT_ERROR;
  ModelInput input("decrypt", input_path);
  if (input.reader() == nullptr) return HX_ZNO_DECRYPT_ERROR;
  zn::serialize::StreamReader& reader = *input.reader();
  std::string marker;
  Iv file_iv{};
  if (!reader.hasRecord(kEncryptionRecord) || !RawRecord(reader, kEncryptionRecord, &marker) ||
      !ParseEncryptionRecord(marker, &file_iv)) {
    cerror("Zno decrypt: %s is not an encrypted model file!", input_path.c_str());
    return HX_ZNO_DECRYPT_ERROR;
  }
  if (file_iv != iv) {
    cerror("Zno decrypt: the IV of %s is not the IV the file was encrypted with!", iv_path.c_str());
    return HX_ZNO_DECRYPT_ERROR;
  }
  std::vector<std::pair<std::string, std::string>> records;
  for (const auto& name : PayloadRecords(reader)) {
    std::string body, plain;
    if (!RawRecord(reader, name, &body)) {
      cerror("Zno decrypt: record %s of %s cannot be read!", name.c_str(), input_path.c_str());
      return HX_ZNO_DECRYPT_ERROR;
    }
    if (name == "config") {
      records.emplace_back(name, std::move(body));
      continue;
    }
    if (!DecryptRecord(name, iv, body, &plain)) {
      cerror("Zno decrypt: record %s cannot be decrypted with this die's model key and IV!", name.c_str());
      return HX_ZNO_DECRYPT_ERROR;
    }
    records.emplace_back(name, std::move(plain));
  }
  if (!WriteContainer(output_path, records)) {
    cerror("Zno decrypt: %s cannot be written!", output_path.c_str());
    return HX_ZNO_DECRYPT_ERROR;
  }
  return HX_SUCCESS;
}

}  // namespace hx_rt
