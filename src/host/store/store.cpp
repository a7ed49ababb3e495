// src/host/store/store.cpp — what every store gives alike, built on its streaming reads.
#include "host/store/store.h"

bool Store::calls(std::vector<CallRow>& out, std::string& error) {
    return each_call(CallFilter{}, [&out](const CallRow& row) {
        out.push_back(row);
        return true;
    }, error);
}

bool Store::claims(int64_t call, std::vector<ClaimRow>& out, std::string& error) {
    return each_claim(call, [&out](const ClaimRow& row) {
        out.push_back(row);
        return true;
    }, error);
}
