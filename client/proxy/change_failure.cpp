/*
 * Sorts a failed change into one of four causes from the proxy's state after the call, and builds
 * the translated message for each, putting any part that did go through ahead of the cause.
 */
#include "client/proxy/change_failure.h"

#include "client/proxy/core_client.h"
#include "client/proxy/translate.h"
#include "common/protocol.h"

change_failure failure_of_last_call(const CoreClient& core) {
    // Checked first, since a lost connection leaves no status that means anything.
    if (core.connection_lost()) return change_failure::no_answer;
    if (core.last_status() == status::not_logged_in) return change_failure::not_logged_in;
    return change_failure::not_stored;
}

std::string not_stored_cause() {
    return translate("Perhaps the server could not write its database: is its disk full?");
}

std::string failure_message(change_failure cause, const std::string& refused,
                            const std::string& kept) {
    const std::string before = kept.empty() ? std::string() : kept + "\n";
    switch (cause) {
        case change_failure::not_stored:
            // The server undoes what it could not store: of this change, nothing is left.
            if (kept.empty())
                return refused + "\n" + translate("Nothing was changed.") + " " +
                       not_stored_cause();
            // Here `kept` stands in place of "Nothing was changed.": "X refused\nY kept\n<cause>".
            return refused + "\n" + kept + "\n" + not_stored_cause();
        case change_failure::not_found:
            return refused + "\n" + before +
                   translate("The server no longer has it: it may have been removed meanwhile.");
        case change_failure::not_logged_in:
            return refused + "\n" + before +
                   translate("The administrator is not logged in: log in and try again.");
        case change_failure::no_answer:
            // Without an answer, `refused` is left out, as the change may have been made.
            break;
    }
    return before + translate(
                        "The server did not answer, so the change may or may not have been "
                        "stored.");
}

failed_change failed_for(change_failure cause, const std::string& refused,
                         const std::string& kept) {
    return {cause, failure_message(cause, refused, kept)};
}
