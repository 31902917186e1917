// Test main for widget tests: one QApplication for the whole run, offscreen by default.
#include <QApplication>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace {

// The offscreen platform wants a private runtime folder and warns on every run without one;
// a test run gets a fresh one that goes with it.
class RuntimeDir {
public:
    RuntimeDir()
    {
        if (std::getenv("XDG_RUNTIME_DIR"))
            return;
        std::string pattern =
            (std::filesystem::temp_directory_path() / "oculet-runtime-XXXXXX").string();
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (!mkdtemp(name.data()))  // made with mode 0700, as the platform requires
            return;
        path_ = name.data();
        setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
    }
    ~RuntimeDir()
    {
        std::error_code ignored;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ignored);
    }

private:
    std::string path_;
};

}  // namespace

int main(int argc, char** argv)
{
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const RuntimeDir runtimeDir;
    int status = 0;
    {
        QApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        status = RUN_ALL_TESTS();
    }
    return status;
}
