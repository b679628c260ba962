// What the import run needs of its database layer: connections opened by an
// OLE DB connection string, one command on the target and read-only queries
// on the source, as TADOConnection, TADOCommand and TADOQuery give them.
// The ADO stand-in does the work (AdoImportDatabase.cpp).
#pragma once

#include <memory>

#include "platform/com/Variant.h"
#include "platform/win/Text.h"

class TImportQuery {
 public:
  virtual ~TImportQuery() = default;
  virtual void Open(const WideString& sql) = 0;
  virtual void Close() = 0;
  virtual bool Eof() = 0;
  virtual void Next() = 0;
  virtual int32_t RecordCount() = 0;
  // The field by name (without regard to case), as text and as a variant.
  virtual WideString FieldAsString(const WideString& name) = 0;
  virtual Variant FieldValue(const WideString& name) = 0;
};

class TImportCommand {
 public:
  virtual ~TImportCommand() = default;
  virtual void SetCommandText(const WideString& sql) = 0;
  virtual void Execute() = 0;
};

class TImportConnection {
 public:
  virtual ~TImportConnection() = default;
  virtual void SetConnectionString(const WideString& s) = 0;
  virtual void Open() = 0;
  virtual void Close() = 0;
  // A query on this connection; the connection opens on the query's first Open.
  virtual std::unique_ptr<TImportQuery> CreateQuery() = 0;
  virtual std::unique_ptr<TImportCommand> CreateCommand() = 0;
};

std::unique_ptr<TImportConnection> CreateImportConnection();
