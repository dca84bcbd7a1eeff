// Permission to use speech recognition.
#pragma once

#include <functional>

namespace platform::speech {

// Permission states: 0 not determined, 1 denied, 2 restricted, 3 authorised. A platform
// may answer other values.
enum AuthorizationStatus : int {
    notDetermined = 0,
    denied = 1,
    restricted = 2,
    authorized = 3,
};

class SpeechAuthorization {
  public:
    virtual ~SpeechAuthorization() = default;
    // The current state; never asks the user.
    virtual int authorizationStatus() const = 0;
    // Asks for permission if needed; `callback` runs once with the new state, on any thread.
    virtual void requestAuthorization(std::function<void(int status)> callback) = 0;
};

// Local recognition on Linux needs no permission: the state is always authorised.
class LocalSpeechAuthorization final : public SpeechAuthorization {
  public:
    int authorizationStatus() const override { return authorized; }
    void requestAuthorization(std::function<void(int status)> callback) override {
        callback(authorized);
    }
};

}  // namespace platform::speech
