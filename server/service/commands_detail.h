// How the command files declare their commands; not for use outside the command files.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/encoding.h"
#include "common/record_io.h"
#include "server/core/zr_core_base.h"
#include "server/service/change_undo.h"
#include "server/service/commands.h"

namespace commands_detail {

// A command's arguments are a struct whose `fields()` ties its members in request order.
struct No_Args {
    auto fields() { return std::tie(); }
};

struct Id_Args {
    int32_t id = 0;
    auto fields() { return std::tie(id); }
};

struct Two_Id_Args {
    int32_t first = 0;
    int32_t second = 0;
    auto fields() { return std::tie(first, second); }
};

struct Three_Id_Args {
    int32_t first = 0;
    int32_t second = 0;
    int32_t third = 0;
    auto fields() { return std::tie(first, second, third); }
};

// How each kind of argument field is read from a request, in place.
inline void read_field(mstream& in, int32_t& field) {
    field = read_int32(in);
}
inline void read_field(mstream& in, std::string& field) {
    field = read_string(in);
}
inline void read_field(mstream& in, boost::gregorian::date& field) {
    field = read_date(in);
}
inline void read_field(mstream& in, program& field) {
    field = read_program(in);
}
inline void read_field(mstream& in, program_group& field) {
    read_program_group_into(in, field);
}
inline void read_field(mstream& in, locker_group& field) {
    field = read_locker_group(in);
}
inline void read_field(mstream& in, rule& field) {
    read_rule_into(in, field);
}
inline void read_field(mstream& in, subrule_link& field) {
    field = read_subrule_link(in);
}
inline void read_field(mstream& in, user_map& field) {
    field = read_user_map(in);
}

// Reads every field of Args in request order.
template <typename Args>
Args read_args(mstream& in) {
    // Default-initialised, not `Args args{}`: a record with an explicit default constructor
    // (rule) cannot be copy-list-initialised from {}, which clang rejects. Every scalar field
    // of an argument struct has its own initialiser.
    Args args;
    std::apply([&in](auto&... field) { (read_field(in, field), ...); }, args.fields());
    return args;
}

// The execute function of a command: the context and the arguments read; returns the status.
template <typename Args>
using Execute_Fn = int32_t (*)(Command_Context&, Args&);

// Declares a command by its login need, its execute function and its effect; the argument
// struct is taken from the function's second parameter. The login is checked before the
// function runs, after the whole request has been read.
template <typename Args>
Command make_command(Login_Need login, Execute_Fn<Args> execute,
                     Effect effect = Effect::no_change) {
    return Command{login, effect, [login, execute](mstream& in) -> Execute_Step {
                       auto args = std::make_shared<Args>(read_args<Args>(in));
                       return [login, execute, args](Command_Context& context) -> int32_t {
                           auth::end_outlived_login(context.connection, context.login);
                           if (login == Login_Need::required && !context.connection.authenticated)
                               return status::not_logged_in;
                           return execute(context, *args);
                       };
                   }};
}

using Command_Table = std::vector<std::pair<std::string, Command>>;

// Each adds its group of commands to the table, in the protocol's order.
void add_login_commands(Command_Table& table);
void add_program_rule_commands(Command_Table& table);
void add_program_group_commands(Command_Table& table);
void add_locker_group_commands(Command_Table& table);
void add_property_commands(Command_Table& table);
void add_where_commands(Command_Table& table);
void add_user_history_commands(Command_Table& table);

}  // namespace commands_detail
