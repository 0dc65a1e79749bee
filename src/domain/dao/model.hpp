// Records of the four tables of the local database, one field per column.
// Integers are 64-bit signed; times are whole seconds since the Unix epoch.
#pragma once

#include <cstdint>
#include <string>

namespace quro::domain::dao {

// Table user. Password holds the Pwd digest, never the password itself.
struct User {
    int64_t Id = 0;
    std::string Username;
    std::string Password;
};

// Table topic: a topic registered by a user.
struct Topic {
    int64_t Id = 0;
    std::string Name;
    std::string Username;
    std::string Description;
};

// Table message: one stored publication. Content holds the payload bytes
// unchanged.
struct Message {
    int64_t Id = 0;
    std::string Username;
    std::string DeviceId;
    std::string TopicName;
    std::string Content;
    int64_t Timestamp = 0;
};

// Table project: a document of the web front end.
struct Project {
    int64_t Id = 0;
    std::string Name;
    std::string Username;
    std::string Description;
    std::string Cover;
    std::string Content;
    int64_t Updated = 0;
    std::string Deployment;
};

}  // namespace quro::domain::dao
