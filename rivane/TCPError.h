#pragma once
// The error codes of Rivane's TCP card protocol and their texts; one byte
// on the wire.
#include <string>

namespace IPC::TCP {

class Error {
public:
    enum Code : int {
        NoError = 0,
        CardNotFound = 1,
        CardRemovedTooQuickly = 2,
        InvalidApplicationId = 3,
        MasterKeyAuthenticationFailed = 4,
        AuthenticationFailed = 5,
        ValueFileReadFailed = 6,
        DataFile1ReadFailed = 7,
        DataFile2ReadFailed = 8,
        DataFile3ReadFailed = 9,
        ValueFileWriteFailed = 10,
        DataFile1WriteFailed = 11,
        DataFile2WriteFailed = 12,
        DataFile3WriteFailed = 13,
        InsufficientBalance = 14,
        LowerDebitLimitExceeded = 15,
        UpperCreditLimitExceeded = 16,
        TransactionNotCommitted = 17,
        WrongAmountCommitted = 18,
        CardExpired = 19,
        CardBlocked = 20,
        CardAlreadyDebited = 21,
        CommandNotSupported = 22,
        WrongCommandSize = 23,
        SamConfigurationFailed = 24,
        SamLockUnlockFailed = 25,
        SamNotInserted = 26,
        FormatFailed = 27,
        CreateApplicationFailed = 28,
        CreateFileFailed = 29,
    };

    explicit Error(Code code) : m_code(code) {}

    Code code() const { return m_code; }
    // "Unknown." for a code without a text.
    std::string str() const;

private:
    Code m_code;
};

} // namespace IPC::TCP
