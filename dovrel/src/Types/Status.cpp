/*
 * Turns raw status bits into named flags through one table, which both the error test and the JSON
 * output walk, so an entry added there reaches both.
 */
#include "Types/Status.h"

namespace ulvo::Dovrel::Types {

const Status::FlagTable& Status::flags()
{
    static const FlagTable table = {
        {1, {State, "motorMoving"}},
        {2, {State, "drawerHigh"}},
        {5, {Error, "platenOpen"}},
        {6, {Warning, "feedBySwitch"}},
        {10, {Error, "markDetectionPaperJam"}},
        {11, {Error, "autocutter"}},
        {13, {Error, "head"}},
        {14, {Error, "automaticRecovery"}},
        {16, {Warning, "paperNearEnd"}},
        {18, {Error, "outOfPaper"}},
        {22, {Warning, "paperOnMark"}},
        {24, {Warning, "presenterHasPaper"}},
        {26, {Error, "presenterFeed"}},
        {29, {Error, "presenterPaperJam"}},
    };
    return table;
}

bool Status::hasError() const
{
    // Warnings and unnamed bits do not count: 0x00010020 is an error through bit 5 (platenOpen),
    // while 0x00010000 sets only bit 16 (paperNearEnd) and yields false.
    for (const auto& [bit, flag] : flags()) {
        if (flag.severity == Error && mBits[bit])
            return true;
    }
    return false;
}

nlohmann::json Status::toJson() const
{
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [bit, flag] : flags())
        j[flag.name] = bool(mBits[bit]);
    return j;
}

} // namespace ulvo::Dovrel::Types
