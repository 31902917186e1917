// The SDK's entry points, its exception classes and its checked pointers.

#include "emulator_state.h"

#include <sarn/credentials.h>
#include <sarn/sarn.h>

namespace GenICam {

// A null description becomes an empty text. hideCredentials is applied before storing, so
// GetDescription and what both return its result; their pointers last as long as the exception.
GenericException::GenericException(const char* description)
    : description_(Sarn::hideCredentials(description ? description : ""))
{}

const char* GenericException::GetDescription() const noexcept { return description_.c_str(); }

const char* GenericException::what() const noexcept { return description_.c_str(); }

}  // namespace GenICam

namespace GenApi {

IFloat* CFloatPtr::operator->() const
{
    Sarn::detail::logCall("CFloatPtr::operator->");
    // The call is logged before this test, so a call through an empty pointer is logged too.
    if (!node_)
        throw GenICam::LogicalErrorException("NULL pointer dereferenced");
    return node_;
}

}  // namespace GenApi

namespace Sarn {

// Adds one level to a depth that SarnTerminate takes off again, so calls are meant to pair.
void SarnInitialize()
{
    detail::logCall("SarnInitialize");
    detail::changeInitialiseDepth(+1);
}

// The argument is unnamed and has no effect.
void SarnTerminate(bool)
{
    detail::logCall("SarnTerminate");
    detail::changeInitialiseDepth(-1);
}

IGrabResult* CGrabResultPtr::operator->() const
{
    detail::logCall("CGrabResultPtr::operator->");
    if (!result_)
        throw GenICam::LogicalErrorException("NULL pointer dereferenced");
    return result_.get();
}

}  // namespace Sarn
