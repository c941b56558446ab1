// The engines behind the SQL unit store (internal to src/db).
#pragma once

#include "SqlConnection.h"
#include "UnitStore.h"

#include <memory>

std::unique_ptr<CSqlConnection> OpenSqliteConnection(const std::string& path, std::string& error);
// Null only for a conninfo libpq cannot read; a server that does not answer
// gives a connection that tries again in EnsureConnected.
std::unique_ptr<CSqlConnection> OpenPostgresConnection(const std::string& connInfo, std::string& error);
// The unit store over a connection: creates or migrates the schema.
// Without `allowOffline` a store that cannot be used now is an error.
std::unique_ptr<CUnitStore> MakeSqlUnitStore(std::unique_ptr<CSqlConnection> connection, bool allowOffline,
                                             std::string& error);
