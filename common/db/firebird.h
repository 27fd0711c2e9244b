#pragma once
// The Firebird access layer: a thin RAII layer over the Firebird 3 client's object-oriented
// API, one class per header (attachment, transaction, statement and cursor), its errors and
// the calls of generators and procedures by name.

#include "common/db/attachment.h"
#include "common/db/error.h"
#include "common/db/procedures.h"
#include "common/db/statement.h"
#include "common/db/transaction.h"
