/*
 * On display loss, has the runner finish its uploads, then logs how each ended.
 */
#include "uploadsoutlivedisplay.h"

#include "dererivcontroller.h"
#include "systemlog.h"
#include "uploadrunner.h"

// Only the runner's pointer is captured, so the runner must outlive m_loss.
UploadsOutliveDisplay::UploadsOutliveDisplay(DerErerivController *controller)
    : m_loss([runner = controller->uploadRunner()] {
          // Nothing here touches the window: its display is gone.
          const QStringList endings = runner->carryOnWithoutWindow();
          for (const QString &ending : endings)
              systemLog(QStringLiteral("The display was lost; the upload to %1").arg(ending));
      })
{
}
