// Vector search from a running action: the request is parsed here and searched by the database.
// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <utility>

#include "application/application_function_runner/application_function_runner.h"
#include "vector/query.h"

namespace quorva::application::application_function_runner {

runtime::Future<udf::VectorSearchResponse> ApplicationFunctionRunner::vector_search_body(
    Identity identity, json::Value request) {
  vector::VectorSearch search = [&] {
    try {
      return vector::VectorSearch::try_from(request);
    } catch (errors::Error& e) {
      const std::string message = e.display();
      throw std::move(e).context(errors::ErrorMetadata::bad_request("InvalidVectorQuery", message));
    }
  }();
  database::VectorSearchOutcome outcome =
      co_await database_.vector_search(std::move(identity), std::move(search));
  co_return udf::VectorSearchResponse{std::move(outcome.results), std::move(outcome.usage)};
}

}  // namespace quorva::application::application_function_runner
