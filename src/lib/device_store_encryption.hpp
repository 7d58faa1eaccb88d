#pragma once
#include <string>
#include <string_view>

namespace corvane::lib {

// Reader of values that an earlier version of the store kept encrypted.
class DeviceStoreEncryption {
  public:
    virtual ~DeviceStoreEncryption() = default;

    // `context` names what the value belongs to (the server URL); the value decrypts only under
    // the context it was made for.
    virtual std::string decrypt(std::string_view context, std::string_view payload) const = 0;

  protected:
    DeviceStoreEncryption() = default;
    DeviceStoreEncryption(const DeviceStoreEncryption&) = default;
    DeviceStoreEncryption& operator=(const DeviceStoreEncryption&) = default;
};

}  // namespace corvane::lib
