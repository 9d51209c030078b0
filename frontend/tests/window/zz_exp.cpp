/*
 * Runs one manual page session: starts the desktop binary on a temporary home, opens the session
 * explorer, prints the result of the script named by ZZJS and captures the screen.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include "common/testing/scoped.hpp"
#include "src/shell/testing/page_session.hpp"
namespace zz {
using nlohmann::json;
using namespace shell::testing;
const std::string kDesktop = std::string(QM_BUILD_DIR) + "/quillmarsh-desktop";
TEST(ZZ, Exp) {
    qm::testing::TempDir tmp("qm-zz");
    ASSERT_TRUE(write_transcript_home(tmp.path(), QM_SOURCE_DIR));
    Driver driver(kDesktop, page_env(tmp.path()), tmp / "driver.log");
    ASSERT_TRUE(driver.ok());
    ASSERT_EQ(driver.script(kPageReady), "ready");
    std::cerr << driver.resize(800, 600).dump() << "\n";
    // The script reports back only after four seconds, so the later script and capture see the
    // view after that delay.
    driver.script("window.__qmStore.getState().setFilter('time_range', 'all'); window.__qmStore.getState().setActiveView('session-explorer'); setTimeout(() => arguments[0](null), 4000);");
    const char* js = getenv("ZZJS");
    std::cerr << driver.script(js).dump(1) << "\n";
    run("import -window root /tmp/qmexp/zz.png");
}
}
