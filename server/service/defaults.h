#pragma once

class zr_core_base;

// Fills a core that was just created empty with the contents of a new database: the property
// "first_run" = "y", the user table holding only the all-users pseudo user 0, and the ten fixed
// rules 16 to 25 ("Main rule", "Days rule", "Week rule" and the seven weekday rules) linked as
// a tree and listed in the root locker group 0. The ids are those that `add_rule` hands out,
// 16 to 25 on a fresh core. Call at start-up, before any other thread uses the core.
void fill_new_database(zr_core_base& core);
