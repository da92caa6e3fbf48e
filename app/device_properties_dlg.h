#pragma once
// The properties of one listed device: its ids, paths, descriptions, location and string
// descriptors, and whether it can be opened. A non-modal window of the selection dialog.
#include "engine/dev_info_model.h"

#include <QDialog>

class QTreeWidget;

namespace valkyn {

class DevicePropertiesDlg : public QDialog {
    Q_OBJECT
public:
    DevicePropertiesDlg(const DeviceListEntry& entry, QWidget* parent);

    // The attribute rows as shown: label and value.
    QList<QPair<QString, QString>> rows() const;

private:
    QTreeWidget* list_;
};

} // namespace valkyn
