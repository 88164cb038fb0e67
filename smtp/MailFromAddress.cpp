#include "smtp/MailFromAddress.h"

#include "foundation/PDFormat.h"
#include "foundation/PDSystem.h"

std::string currentUserEmailAddress()
{
    return PDFormat("%@@%@", PDSystem::loginName(), PDSystem::hostName());
}
