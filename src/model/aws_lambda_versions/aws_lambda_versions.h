#pragma once
// Function-runner versions: the `_aws_lambda_versions` table.
//
// The typed records of these tables come with their own models; until then a document is
// checked only to be an object.
#include <vector>

#include "database/bootstrap_model/defaults.h"
#include "database/system_query/system_table.h"
#include "value/table_name.h"

namespace quorva::model::aws_lambda_versions {

struct AwsLambdaVersionsTable;

// `_aws_lambda_versions`: no own indexes.
struct AwsLambdaVersionsTable {
  using Metadata = database::bootstrap_model::UncheckedSystemRecord;
  static value::TableName table_name();
  static std::vector<database::SystemIndex<AwsLambdaVersionsTable>> indexes() { return {}; }
};

}  // namespace quorva::model::aws_lambda_versions
