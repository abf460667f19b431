// .npy file bytes written by hand for the benchmark tool's tests: headers the
// tool's writer never produces (other byte orders, kinds, Fortran order,
// malformed text).
#pragma once

#include <fstream>
#include <string>

namespace bench_test {

// A version 1.0 preamble (or another major version) around the header text
// (the length field counts the text as given) and the data bytes.
inline std::string Npy(const std::string& header, const std::string& data, unsigned char major = 1) {
  std::string s("\x93NUMPY", 6);
  s.push_back(static_cast<char>(major));
  s.push_back(0);
  s.push_back(static_cast<char>(header.size() & 0xff));
  s.push_back(static_cast<char>(header.size() >> 8));
  return s + header + data;
}

// The header dictionary as NumPy writes it; shape is the tuple text ("1, 4"
// or "5,").
inline std::string NpyDict(const std::string& descr, bool fortran, const std::string& shape) {
  return "{'descr': '" + descr + "', 'fortran_order': " + (fortran ? "True" : "False") + ", 'shape': (" + shape +
         "), }\n";
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace bench_test
