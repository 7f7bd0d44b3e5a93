#include "Identity.h"

#include <QCoreApplication>

namespace lotvar {

void setIdentity()
{
    QCoreApplication::setOrganizationName(OrganizationName);
    QCoreApplication::setOrganizationDomain(OrganizationDomain);
    QCoreApplication::setApplicationName(ApplicationName);
    QCoreApplication::setApplicationVersion(ApplicationVersion);
}

} // namespace lotvar
