#include "model/aws_lambda_versions/aws_lambda_versions.h"

#include "common/document/resolved_document.h"
#include "model/builtin.h"

namespace quorva::model::aws_lambda_versions {

value::TableName AwsLambdaVersionsTable::table_name() {
  static const value::TableName name = builtin_table_name("_aws_lambda_versions");
  return name;
}

}  // namespace quorva::model::aws_lambda_versions
