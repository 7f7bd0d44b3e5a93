// Linked into every Qt test: one QCoreApplication for the whole run, made
// before the first test and gone after the last, so that tests can run event
// loops and timers on the main thread.
#include <QCoreApplication>

#include <gtest/gtest.h>

#include <memory>

namespace {

class QtApplication : public testing::Environment {
public:
    void SetUp() override { m_app = std::make_unique<QCoreApplication>(m_argc, m_argv); }
    void TearDown() override { m_app.reset(); }

private:
    int m_argc = 1;
    char m_name[8] = "qt_test";
    char* m_argv[2] = {m_name, nullptr};
    std::unique_ptr<QCoreApplication> m_app;
};

[[maybe_unused]] testing::Environment* const g_application = testing::AddGlobalTestEnvironment(new QtApplication);

} // namespace
