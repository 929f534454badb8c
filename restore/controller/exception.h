// The restore exception: thrown by value with the item or job error code it stands for.
#pragma once

class ClExceptError {
public:
    explicit ClExceptError(int code, int subcode = 0) : code_(code), subcode_(subcode) {}
    int getErrCode() const { return code_; }
    int getErrSubcode() const { return subcode_; }

private:
    int code_;
    int subcode_;
};
