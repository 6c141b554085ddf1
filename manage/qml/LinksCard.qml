import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// One link: its short label (opens the short URL), status and capability badges, destination, expiry
// line and actions; below them the panels that are open for this slug (delete confirmation, QR code,
// edit form, expiry form, details with statistics).
Rectangle {
    id: card
    required property var manager
    required property string lang
    required property bool narrow
    required property int index
    required property string slug
    required property string shortLabel
    required property string shortUrl
    required property string target
    required property string status
    required property string statusText
    required property var badges
    required property string metaLine
    required property bool hasPassword
    function tr(key, vars) { return manager.tr(key, vars === undefined ? {} : vars, lang) }

    objectName: "links.card." + slug
    implicitHeight: column.implicitHeight + 2 * ManageTheme.spacingL
    radius: ManageTheme.radius
    color: ManageTheme.panel
    border.color: ManageTheme.border

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: ManageTheme.spacingL
        spacing: ManageTheme.spacingS

        ManageLabel {
            objectName: "links.card.label"
            Layout.fillWidth: true
            text: card.shortLabel
            color: ManageTheme.accent
            font.weight: Font.DemiBold
            font.underline: labelArea.containsMouse
            wrapMode: Text.WrapAnywhere
            Accessible.role: Accessible.Link
            Accessible.name: text
            MouseArea {
                id: labelArea
                anchors.left: parent.left
                anchors.top: parent.top
                width: Math.min(parent.width, parent.contentWidth)
                height: parent.height
                hoverEnabled: true
                cursorShape: Qt.PointingHandCursor
                onClicked: card.manager.openShortUrl(card.slug)
            }
        }
        Flow {
            Layout.fillWidth: true
            spacing: ManageTheme.spacingS
            ManageBadge {
                objectName: "links.card.status"
                text: card.statusText
                tone: card.status === "expired" ? "danger" : card.status === "expiring" ? "warning" : "ok"
                maxWidth: parent.width
            }
            Repeater {
                model: card.badges
                delegate: ManageBadge {
                    required property string modelData
                    objectName: "links.card.badge"
                    text: modelData
                    maxWidth: card.width
                }
            }
        }
        ManageLabel {
            objectName: "links.card.target"
            Layout.fillWidth: true
            text: card.target
            wrapMode: Text.WrapAnywhere
        }
        ManageLabel {
            objectName: "links.card.meta"
            Layout.fillWidth: true
            text: card.metaLine
            color: ManageTheme.dimText
            font.pixelSize: ManageTheme.smallFont
        }
        Flow {
            Layout.fillWidth: true
            spacing: ManageTheme.spacingS
            ManageButton {
                objectName: "links.card.copy"
                small: true
                text: card.manager.copiedKey === card.slug ? card.tr("common.copied") : card.tr("common.copy")
                onClicked: card.manager.copy(card.slug, card.slug)
            }
            ManageButton {
                objectName: "links.card.qr"
                small: true
                text: card.manager.qrSlug === card.slug ? card.tr("common.hideQr") : card.tr("common.qr")
                onClicked: card.manager.toggleQr(card.slug)
            }
            ManageButton {
                objectName: "links.card.stats"
                small: true
                kind: card.manager.detailSlug === card.slug ? "selected" : "plain"
                text: card.tr("links.action.stats")
                Accessible.checkable: true
                Accessible.checked: card.manager.detailSlug === card.slug
                onClicked: card.manager.openDetail(card.slug)
            }
            ManageButton {
                objectName: "links.card.edit"
                small: true
                visible: !card.manager.adminMode
                text: card.tr("links.action.edit")
                onClicked: card.manager.openEdit(card.slug)
            }
            ManageButton {
                objectName: "links.card.renew"
                small: true
                enabled: card.manager.renewingSlug !== card.slug && !card.manager.needsAdminUid
                text: card.manager.renewingSlug === card.slug ? card.tr("common.loading") : card.tr("links.action.renew")
                onClicked: card.manager.renew(card.slug)
            }
            ManageButton {
                objectName: "links.card.expiration"
                small: true
                enabled: !card.manager.needsAdminUid
                text: card.tr("links.action.expiration")
                onClicked: card.manager.openExpiry(card.slug)
            }
            ManageButton {
                objectName: "links.card.delete"
                small: true
                kind: "danger"
                text: card.tr("links.action.delete")
                onClicked: card.manager.askDelete(card.slug)
            }
        }

        // Delete confirmation.
        Rectangle {
            objectName: "links.card.confirm"
            visible: card.manager.confirmSlug === card.slug
            Layout.fillWidth: true
            implicitHeight: confirmColumn.implicitHeight + 2 * ManageTheme.spacingM
            radius: ManageTheme.smallRadius
            color: ManageTheme.dangerSoft
            border.color: ManageTheme.dangerBorder
            ColumnLayout {
                id: confirmColumn
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.margins: ManageTheme.spacingM
                spacing: ManageTheme.spacingS
                ManageLabel {
                    Layout.fillWidth: true
                    // The short address as the card shows it (the service in use now, not the build's).
                    text: card.tr("links.action.deleteConfirmLink", { link: card.shortLabel })
                }
                Flow {
                    Layout.fillWidth: true
                    spacing: ManageTheme.spacingS
                    ManageButton {
                        objectName: "links.card.deleteYes"
                        small: true
                        kind: "danger"
                        enabled: card.manager.deletingSlug !== card.slug
                        text: card.tr("links.action.deleteYes")
                        onClicked: card.manager.confirmDelete()
                    }
                    ManageButton {
                        objectName: "links.card.deleteCancel"
                        small: true
                        text: card.tr("common.cancel")
                        onClicked: card.manager.cancelDelete()
                    }
                }
            }
        }

        // A renewal that would bring the expiry earlier waits here for a yes.
        Rectangle {
            objectName: "links.card.renewConfirm"
            visible: card.manager.renewConfirmSlug === card.slug
            Layout.fillWidth: true
            implicitHeight: renewColumn.implicitHeight + 2 * ManageTheme.spacingM
            radius: ManageTheme.smallRadius
            color: ManageTheme.warningSoft
            border.color: ManageTheme.warning
            ColumnLayout {
                id: renewColumn
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.margins: ManageTheme.spacingM
                spacing: ManageTheme.spacingS
                ManageLabel {
                    objectName: "links.card.renewQuestion"
                    Layout.fillWidth: true
                    text: card.manager.renewConfirmSlug === card.slug ? card.manager.renewConfirmText : ""
                    Accessible.role: Accessible.AlertMessage
                }
                Flow {
                    Layout.fillWidth: true
                    spacing: ManageTheme.spacingS
                    ManageButton {
                        objectName: "links.card.renewChangeExpiry"
                        small: true
                        kind: "primary"
                        text: card.tr("links.renew.changeExpiry")
                        onClicked: card.manager.openExpiry(card.slug)
                    }
                    ManageButton {
                        objectName: "links.card.renewYes"
                        small: true
                        text: card.tr("links.renew.yes")
                        onClicked: card.manager.confirmRenew()
                    }
                    ManageButton {
                        objectName: "links.card.renewCancel"
                        small: true
                        text: card.tr("common.cancel")
                        onClicked: card.manager.cancelRenew()
                    }
                }
            }
        }

        // QR code.
        QrCode {
            objectName: "links.card.qrCode"
            visible: card.manager.qrSlug === card.slug
            value: visible ? card.shortUrl : ""
            size: 152
            alt: card.shortUrl
            label: card.shortUrl
        }

        // Edit form.
        ColumnLayout {
            objectName: "links.card.editForm"
            visible: card.manager.editingSlug === card.slug
            Layout.fillWidth: true
            spacing: ManageTheme.spacingS
            ManageLabel {
                Layout.fillWidth: true
                text: card.tr("links.edit.titleLink", { link: card.shortLabel })
                font.weight: Font.DemiBold
            }
            ManageField {
                objectName: "links.edit.url"
                Layout.fillWidth: true
                label: card.tr("links.form.url")
                error: card.manager.editingSlug === card.slug ? (card.manager.editFieldErrors.url || "") : ""
                reserveMessage: true
                text: card.manager.editingSlug === card.slug ? card.manager.editUrl : ""
                input.onTextEdited: card.manager.editUrl = input.text
                onAccepted: card.manager.submitEdit()
            }
            ManageField {
                objectName: "links.edit.password"
                Layout.fillWidth: true
                label: card.tr("links.form.password")
                // Keep, replace or remove, said plainly for the link as it is.
                placeholder: card.hasPassword ? card.tr("links.form.passwordKeepHint") : card.tr("links.form.passwordPlaceholder")
                hint: card.hasPassword ? card.tr("links.edit.passwordReplaceHint") : card.tr("links.edit.passwordAddHint")
                error: card.manager.editingSlug === card.slug ? (card.manager.editFieldErrors.password || "") : ""
                echoMode: TextInput.Password
                revealable: true
                showText: card.tr("links.form.showPassword")
                hideText: card.tr("links.form.hidePassword")
                text: card.manager.editingSlug === card.slug ? card.manager.editPassword : ""
                input.onTextEdited: card.manager.editPassword = input.text
                onAccepted: card.manager.submitEdit()
            }
            Flow {
                Layout.fillWidth: true
                spacing: ManageTheme.spacingS
                ManageButton {
                    objectName: "links.edit.save"
                    small: true
                    kind: "primary"
                    enabled: !card.manager.editBusy
                    text: card.manager.editBusy ? card.tr("common.saving") : card.tr("common.save")
                    onClicked: card.manager.submitEdit()
                }
                ManageButton {
                    objectName: "links.edit.cancel"
                    small: true
                    text: card.tr("common.cancel")
                    onClicked: card.manager.cancelEdit()
                }
                ManageButton {
                    objectName: "links.edit.removePassword"
                    small: true
                    kind: "danger"
                    visible: card.hasPassword
                    enabled: !card.manager.editBusy && !card.manager.removePasswordAsked
                    text: card.tr("links.form.passwordClear")
                    onClicked: card.manager.removePassword()
                }
            }
            // Under the buttons, as the question below.
            ManageLabel {
                objectName: "links.edit.error"
                Layout.fillWidth: true
                visible: text !== ""
                text: card.manager.editingSlug === card.slug ? card.manager.editError : ""
                color: ManageTheme.danger
            }
            // Below the buttons: asking does not move them.
            Rectangle {
                objectName: "links.edit.removeConfirm"
                visible: card.manager.editingSlug === card.slug && card.manager.removePasswordAsked
                Layout.fillWidth: true
                implicitHeight: removeColumn.implicitHeight + 2 * ManageTheme.spacingM
                radius: ManageTheme.smallRadius
                color: ManageTheme.dangerSoft
                border.color: ManageTheme.dangerBorder
                ColumnLayout {
                    id: removeColumn
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.top: parent.top
                    anchors.margins: ManageTheme.spacingM
                    spacing: ManageTheme.spacingS
                    ManageLabel {
                        Layout.fillWidth: true
                        text: card.tr("links.edit.removeAsk")
                    }
                    Flow {
                        Layout.fillWidth: true
                        spacing: ManageTheme.spacingS
                        ManageButton {
                            objectName: "links.edit.removeYes"
                            small: true
                            kind: "danger"
                            enabled: !card.manager.editBusy
                            text: card.tr("links.edit.removeYes")
                            onClicked: card.manager.confirmRemovePassword()
                        }
                        ManageButton {
                            objectName: "links.edit.removeCancel"
                            small: true
                            text: card.tr("common.cancel")
                            onClicked: card.manager.cancelRemovePassword()
                        }
                    }
                }
            }
        }

        // Expiry form.
        ColumnLayout {
            objectName: "links.card.expiryForm"
            visible: card.manager.expirySlug === card.slug
            Layout.fillWidth: true
            spacing: ManageTheme.spacingS
            ManageLabel {
                Layout.fillWidth: true
                text: card.tr("links.expiration.title")
                font.weight: Font.DemiBold
            }
            ManageField {
                objectName: "links.expiry.days"
                Layout.fillWidth: true
                Layout.maximumWidth: 360
                label: card.tr("links.expiration.days")
                // The date the days give, beside the field; the range while they give none.
                hint: card.manager.expirySlug === card.slug && card.manager.expiryPreview !== "" ? card.manager.expiryPreview
                    : card.tr("links.expiration.hint", { max: card.manager.maxExpirationDays })
                error: card.manager.expirySlug === card.slug ? card.manager.expiryError : ""
                inputMethodHints: Qt.ImhDigitsOnly
                text: card.manager.expirySlug === card.slug ? card.manager.expiryDays : ""
                input.onTextEdited: card.manager.expiryDays = input.text
                onAccepted: card.manager.submitExpiry()
            }
            Flow {
                Layout.fillWidth: true
                spacing: ManageTheme.spacingS
                ManageButton {
                    objectName: "links.expiry.submit"
                    small: true
                    kind: "primary"
                    enabled: !card.manager.expiryBusy
                    text: card.manager.expiryBusy ? card.tr("common.saving") : card.tr("links.expiration.submit")
                    onClicked: card.manager.submitExpiry()
                }
                ManageButton {
                    objectName: "links.expiry.cancel"
                    small: true
                    text: card.tr("common.cancel")
                    onClicked: card.manager.cancelExpiry()
                }
            }
        }

        // Details with statistics.
        LinksDetails {
            objectName: "links.card.details"
            visible: card.manager.detailSlug === card.slug
            Layout.fillWidth: true
            manager: card.manager
            lang: card.lang
            narrow: card.narrow
        }
    }
}
