#pragma once

#include <string>

class CoreClient;

// Why a change that the client sent was not made, as far as the client can tell, and the words
// that say so. The server answers 4 both for a record it does not have and for a change it could
// not write to its database, which it has then undone; 1 when the connection is not logged in as
// administrator. A change that got no answer (the connection broke, or the server stopped
// answering for longer than the reply limit) may have been made or not: a stopped server still
// makes it when it resumes. The proxy then counts the connection as lost, and the client ends.

enum class change_failure {
    not_stored,     // refused: the server could not store the change, and undid it
    not_found,      // refused: the record that the change names is not on the server
    not_logged_in,  // refused: the connection is not logged in as administrator
    no_answer,      // no answer: the connection is gone
};

/// A change that failed: why, and what to tell the user.
struct failed_change {
    change_failure cause;
    std::string message;
};

/// The cause of the failure of the last call of `core`: no answer once the connection is lost,
/// not logged in for status 1, not stored for any other refusal. Only the caller knows when a 4
/// means a missing record (see CoreClient::prog_on_server).
change_failure failure_of_last_call(const CoreClient& core);

/// The line that names the likeliest cause of a change that was not stored (translated).
std::string not_stored_cause();

/// The message of a change that failed (translated). `refused` says what the server did not do
/// ("The server did not save this program."); `kept`, when not empty, what went through before
/// the failure (it then stands where "Nothing was changed." would). A change without an answer is
/// not said to be refused: the message says that the server did not answer and that the change
/// may or may not have been stored.
std::string failure_message(change_failure cause, const std::string& refused,
                            const std::string& kept = {});

/// The change that failed for `cause`, with its message (failure_message).
failed_change failed_for(change_failure cause, const std::string& refused,
                         const std::string& kept = {});
