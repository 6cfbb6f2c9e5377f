// Building the settings record from the parsed command line and the settings file.
//
// A flag wins over the file, except that a flag still at its default counts as not given;
// switches are on when either side turns them on. Runs on the start-up thread only.
#pragma once

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "app/cli.h"
#include "common/config.h"
#include "common/error.h"

namespace veskfs {

// Builds the record, publishes it as G_FSConfig (before the file is read, as the one record
// every later step fills) and stores the log level in the logger's level holder. The
// messages that name the settings file's path go to `console`. On error the record is
// unusable and start-up ends.
Result<std::shared_ptr<FSConfig>> PopulateConfig(const cli::Context& c, std::ostream& console);

// Reads and checks the file at config.passwd_file, merges its keys into the record and
// returns the decoded file.
Result<BucketConfig> parseConfig(FSConfig& config, std::ostream& console);

// Merges the switches that parseConfig leaves to the platform step.
Error updateConfig(FSConfig& config, const BucketConfig& bucket);

// Adds the key=value pairs of one -o word ("a=1,b" gives a=1 and b="") to `options`.
void parseFuseOption(std::map<std::string, std::string>& options, std::string_view word);

// A read-ahead size: digits, then nothing (bytes), "k" or "m".
Result<uint64_t> ParseReadahead(std::string_view text);
// The staging limit: digits, then nothing (bytes), "k", "m" or "g"; "0" turns staging off.
Result<uint64_t> ParseStagingLimit(std::string_view text);

}  // namespace veskfs
