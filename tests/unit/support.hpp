// Shared helpers for unit tests: throwaway directories, a data area with logs, and a
// fake control connection.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/control.hpp"
#include "core/session.hpp"

namespace brivex::test {

// A fresh directory under /tmp, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string tmpl = "/tmp/brivex-test-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

inline void write_file(const std::string& path, const std::string& data) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
}

inline std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The texts of a log's lines, without the time stamp and pid field of each line.
inline std::vector<std::string> log_texts(const std::string& log) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < log.size()) {
        size_t end = log.find('\n', pos);
        if (end == std::string::npos) end = log.size();
        std::string line = log.substr(pos, end - pos);
        size_t text = line.find("] ");
        out.push_back(text == std::string::npos ? line : line.substr(text + 2));
        pos = end + 1;
    }
    return out;
}

// Points the log writer at a throwaway data area for the life of the object.
class DataArea {
public:
    DataArea() {
        std::filesystem::create_directories(dir_ / "logs");
        saved_ = datapath;
        datapath = dir_.path();
    }
    ~DataArea() { datapath = saved_; }
    std::string path() const { return dir_.path(); }
    std::string log(const std::string& name) const { return read_file(dir_ / ("logs/" + name)); }

private:
    TempDir dir_;
    std::string saved_;
};

// A control connection whose input is a fixed byte string and whose output is kept,
// write by write.
class FakeControl : public ControlChannel {
public:
    explicit FakeControl(std::string input = {}) : input_(std::move(input)) { set_control(this); }
    ~FakeControl() override { set_control(nullptr); }

    ssize_t read_bytes(void* data, size_t len) override {
        if (pos_ >= input_.size()) return 0;
        size_t n = std::min(len, input_.size() - pos_);
        std::memcpy(data, input_.data() + pos_, n);
        pos_ += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write_bytes(const void* data, size_t len) override {
        output.append(static_cast<const char*>(data), len);
        ++writes;
        return static_cast<ssize_t>(len);
    }
    std::string output;
    int writes = 0;

private:
    std::string input_;
    size_t pos_ = 0;
};

} // namespace brivex::test
