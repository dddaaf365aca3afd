// The transfer log record when a name does not fit: the record is cut, but never
// inside an escape or a character, and it still ends with its one line feed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "base/session.h"
#include "config/class_settings.h"
#include "transfer/transfer_log.h"

namespace {

struct CutCase {
    std::string label;
    std::string unit;     // the name is this, repeated past the record's size
    std::string written;  // what one unit becomes in the record
};

class TransferLogCut : public testing::TestWithParam<CutCase> {
protected:
    void SetUp() override {
        char name[] = "/tmp/wharfd-xferlog-XXXXXX";
        fd_ = mkstemp(name);
        ASSERT_GE(fd_, 0);
        path_ = name;
        connection.transfer_log_fd = fd_;
        connection.transfer_log_to_file = true;
        std::strcpy(connection.client_name, "h");
        login_state.user_account = nullptr;
        curclass.type = REAL;
    }
    void TearDown() override {
        connection.transfer_log_fd = -1;
        connection.transfer_log_to_file = false;
        connection.client_name[0] = '\0';
        close(fd_);
        unlink(path_.c_str());
    }
    std::string record() const {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    int fd_ = -1;
    std::string path_;
};

TEST_P(TransferLogCut, CutsOnlyBetweenWholeUnits) {
    const CutCase& c = GetParam();
    std::string name = "/no/such/dir/";
    while (name.size() < 3000)
        name += c.unit;
    log_transfer("get", 5, name.c_str(), nullptr, nullptr, nullptr);
    std::string written = record();
    EXPECT_LE(written.size(), 2148u);
    EXPECT_EQ(written.find('\n'), written.size() - 1) << written;
    std::smatch fields;
    ASSERT_TRUE(std::regex_match(written, fields, std::regex(R"(.{24} 0 h 5 /no/such/dir/(.*)\n)")))
        << written;
    std::string cut = fields[1];
    ASSERT_FALSE(cut.empty());
    EXPECT_EQ(cut.size() % c.written.size(), 0u) << cut;
    for (std::size_t i = 0; i < cut.size(); i += c.written.size())
        ASSERT_EQ(cut.substr(i, c.written.size()), c.written) << "at " << i;
}

const CutCase cut_cases[] = {
    {"Blanks", " ", "\\040"},
    {"Backslashes", "\\", "\\134"},
    {"TwoByteCharacters", "\xc3\xa9", "\xc3\xa9"},
    {"FourByteCharacters", "\xf0\x9f\x90\xb3", "\xf0\x9f\x90\xb3"},
};
std::string label_of(const testing::TestParamInfo<CutCase>& one) { return one.param.label; }
INSTANTIATE_TEST_SUITE_P(Names, TransferLogCut, testing::ValuesIn(cut_cases), label_of);

}  // namespace
