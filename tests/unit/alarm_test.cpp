// keep_alarm_armed: the alarm of a loop of small steps is armed again once a
// second, never left running from a step long past.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <ctime>

#include "base/alarm.h"

namespace {

// Seconds left on the alarm, without disarming it.
long remaining() {
    itimerval timer{};
    getitimer(ITIMER_REAL, &timer);
    return static_cast<long>(timer.it_value.tv_sec);
}

void set_remaining(long seconds) {
    itimerval timer{};
    timer.it_value.tv_sec = seconds;
    setitimer(ITIMER_REAL, &timer, nullptr);
}

time_t coarse_now() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return now.tv_sec;
}

class KeepAlarmArmed : public testing::Test {
protected:
    void TearDown() override { arm_alarm(0); }
};

TEST_F(KeepAlarmArmed, ArmsWhenTheAlarmWasArmedForSomethingElse) {
    arm_alarm(0);
    keep_alarm_armed(50);
    EXPECT_GE(remaining(), 48);
    arm_alarm(7);
    keep_alarm_armed(50);
    EXPECT_GE(remaining(), 48);
}

// Within one second the steps share the arming; the timer is not touched.
TEST_F(KeepAlarmArmed, SkipsTheSystemCallWithinTheSameSecond) {
    bool same_second = false;
    for (int attempt = 0; attempt < 5 && !same_second; ++attempt) {
        time_t before = coarse_now();
        arm_alarm(50);
        set_remaining(30);  // stands for time gone by, as alarm() would show it
        keep_alarm_armed(50);
        long left = remaining();
        same_second = coarse_now() == before;
        if (same_second) {
            EXPECT_LE(left, 30);
        }
    }
    EXPECT_TRUE(same_second) << "no two calls within one second in five attempts";
}

// Once the second has passed the next step arms it again, so the alarm never
// goes off sooner than its time less one second after the latest step.
TEST_F(KeepAlarmArmed, ArmsAgainOnceASecondHasPassed) {
    arm_alarm(50);
    set_remaining(30);
    time_t armed_at = coarse_now();
    for (int wait = 0; wait < 300 && coarse_now() == armed_at; ++wait) {
        timespec pause{0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    ASSERT_NE(coarse_now(), armed_at);
    keep_alarm_armed(50);
    EXPECT_GE(remaining(), 48);
}

}  // namespace
