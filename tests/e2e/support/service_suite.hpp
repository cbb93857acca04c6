#pragma once

// One server for a whole suite of forwarding tests; every test starts with
// no service row, and gives its service an address with serve().

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "server.hpp"
#include "sql.hpp"

namespace e2e {

class ServiceSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<Server>();
    startExclusively(*server_);
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(server_->running());
    sqlQuery(db(), "DELETE FROM services;");
  }

  static std::string db() { return server_->path("dump.db"); }
  // The service "svc" with identifier `sid` at `addr`.
  static void serve(std::string_view sid, const std::string& addr) {
    addServiceRow(db(), {"svc", std::string(sid), addr});
  }

  static inline std::unique_ptr<Server> server_;
};

}  // namespace e2e
