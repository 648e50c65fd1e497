#pragma once
// A host's location-history receiver that records what it hears.
#include <memory>
#include <vector>

#include "host_services/QVLocationHistoryReceiver.h"

namespace quorvel::test {

class HistoryReceiver : public QVLocationHistoryReceiver {
public:
    void onSuccess(const std::vector<std::shared_ptr<QVLocation>>& locations) override {
        ++answers;
        received = locations;
    }
    void onError() override {
        ++answers;
        ++errors;
    }
    int answers = 0;
    int errors = 0;
    std::vector<std::shared_ptr<QVLocation>> received;
};

}  // namespace quorvel::test
