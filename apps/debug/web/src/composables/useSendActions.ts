// What the send pane, the multi-send panel and the traffic view ask of the backend for the
// selected channel: a send, a loop or sequence and its stop, a file send and its cancel, and the
// exports and imports of its entries and traffic. The views keep their own state and pass in
// what an action needs; every failure is shown in the error notice.
//
// Every action re-reads the channel after each await: the channel may have closed (or another
// been selected) while the page waited for the backend.
import { computed } from 'vue'
import type { ChannelRecord } from '../lib/channelRecord'
import { loopInterval, sequenceInterval, wholeAtLeast } from '../lib/intervals'
import { exportFileName, LOG_FILTERS, logText, PCAP_FILTERS, pcapRecords } from '../lib/logExport'
import {
  ENTRIES_FILE_NAME,
  ENTRIES_FILTERS,
  entriesFileText,
  entryBytes,
  parseEntriesFile,
  sequencePayloads,
  type MultiSendEntry,
} from '../lib/multiSend'
import { buildPayload, type ComputeChecksum } from '../lib/payload'
import { failureText } from '../lib/textKeyError'
import { invoke, openDialog, saveDialog } from '../shell/bridge'
import { useChannelsStore } from '../stores/channels'
import { useI18nStore } from '../stores/i18n'
import { useTerminalStore } from '../stores/terminal'
import { useUiStore } from '../stores/ui'

/** The target of a send, a loop or a file send; it throws when there is none to send to. */
export type TargetOf = () => string | null

const computeChecksum: ComputeChecksum = (bytes, kind) => invoke('compute_checksum', { bytes, kind })

export function useSendActions(channel: () => ChannelRecord | null) {
  const channels = useChannelsStore()
  const terminal = useTerminalStore()
  const ui = useUiStore()
  const { t } = useI18nStore()

  const channelId = computed(() => channel()?.id ?? null)
  const open = computed(() => channel()?.status === 'open')
  const looping = computed(() =>
    channelId.value === null ? false : channels.loopingByChannel[channelId.value] === true,
  )
  const isOpenNow = (id: number) => channels.getById(id)?.status === 'open'

  // Fails like a backend error, so the caller shows it in the notice.
  function requireOpen(id: number) {
    if (!isOpenNow(id)) throw new Error(t('tx.notOpen'))
  }

  function fail(error: unknown) {
    ui.setError(failureText(error, t))
  }

  // Stops a running loop or sequence of the channel, whichever panel started it; false when none ran.
  async function stopRunningLoop(id: number): Promise<boolean> {
    if (!channels.loopingByChannel[id]) return false
    await invoke('stop_loop_send', { channelId: id })
    channels.setLooping(id, false)
    return true
  }

  // The open channel's draft as bytes, with its settings, the history entry it makes and its target.
  async function draftPayload(id: number, targetOf: TargetOf) {
    requireOpen(id)
    const prefs = terminal.prefOf(id)
    const entry = { text: terminal.draftOf(id), mode: prefs.txMode }
    const target = targetOf()
    const bytes = await buildPayload(entry.text, prefs, computeChecksum)
    return { prefs, entry, target, bytes }
  }

  /** Sends the channel's draft once; the id of the channel it went to, or null when it did not. */
  async function sendDraft(targetOf: TargetOf): Promise<number | null> {
    const id = channelId.value
    if (id === null) return null
    try {
      const { entry, target, bytes } = await draftPayload(id, targetOf)
      requireOpen(id)
      await invoke('send_bytes', { channelId: id, bytes, target })
      terminal.pushHistory(id, entry)
      return id
    } catch (error) {
      fail(error)
      return null
    }
  }

  /** Stops the channel's running loop or sequence, or starts a loop of its draft. */
  async function toggleLoop(targetOf: TargetOf) {
    const id = channelId.value
    if (id === null) return
    try {
      if (await stopRunningLoop(id)) return
      const { prefs, entry, target, bytes } = await draftPayload(id, targetOf)
      const intervalMs = loopInterval(prefs.loopMs)
      prefs.loopMs = intervalMs
      requireOpen(id)
      await invoke('start_loop_send', { channelId: id, bytes, intervalMs, target })
      // Only a loop the backend took, on a channel still open (a close meanwhile ended it).
      if (isOpenNow(id)) channels.setLooping(id, true, target)
      terminal.pushHistory(id, entry)
    } catch (error) {
      fail(error)
    }
  }

  /** Offers the open dialog and sends the file chosen in chunks of `chunkSize` bytes, `gapMs` apart. */
  async function sendFile(targetOf: TargetOf, chunkSize: number, gapMs: number) {
    const id = channelId.value
    if (id === null) return
    try {
      requireOpen(id)
      const target = targetOf()
      const path = await openDialog({})
      if (typeof path !== 'string') return
      requireOpen(id)
      await invoke('send_file', {
        channelId: id,
        path,
        chunkSize: wholeAtLeast(chunkSize, 1, 4096),
        intervalMs: wholeAtLeast(gapMs, 0, 10),
        target,
      })
    } catch (error) {
      fail(error)
    }
  }

  async function cancelFile() {
    const id = channelId.value
    if (id === null) return
    try {
      await invoke('cancel_file', { channelId: id })
    } catch (error) {
      fail(error)
    }
  }

  async function sendEntry(entry: MultiSendEntry) {
    const id = channelId.value
    if (id === null) return
    try {
      requireOpen(id)
      await invoke('send_bytes', { channelId: id, bytes: entryBytes(entry), target: null })
    } catch (error) {
      fail(error)
    }
  }

  /**
   * Stops the channel's running loop or sequence, or starts a sequence of `entries` at the interval
   * of the field; `showInterval` gets the interval used, for the field to show.
   */
  async function toggleSequence(
    entries: readonly MultiSendEntry[],
    intervalField: number,
    showInterval: (ms: number) => void,
  ) {
    const id = channelId.value
    if (id === null) return
    try {
      // A running loop or sequence of this channel is stopped first, whichever panel started it.
      if (await stopRunningLoop(id)) return
      requireOpen(id)
      const payloads = sequencePayloads(entries)
      const interval = sequenceInterval(intervalField)
      showInterval(interval)
      await invoke('start_sequence_send', { channelId: id, payloads, intervalMs: interval, target: null })
      if (isOpenNow(id)) channels.setLooping(id, true)
    } catch (error) {
      fail(error)
    }
  }

  async function exportEntries(entries: readonly MultiSendEntry[]) {
    if (channelId.value === null) return
    try {
      const path = await saveDialog({ defaultPath: ENTRIES_FILE_NAME, filters: ENTRIES_FILTERS })
      if (!path) return
      await invoke('write_text_file', { path, content: entriesFileText(entries) })
    } catch (error) {
      fail(error)
    }
  }

  /** Replaces the channel's entries with those of a file the user picks. */
  async function importEntries() {
    const id = channelId.value
    if (id === null) return
    let path: unknown
    try {
      path = await openDialog({ filters: ENTRIES_FILTERS })
    } catch (error) {
      fail(error)
      return
    }
    if (typeof path !== 'string') return
    try {
      const text = await invoke('read_text_file', { path })
      channels.updateMultiSend(id, parseEntriesFile(text))
      // The import the notice was about has now worked.
      ui.clearError()
    } catch (error) {
      ui.setError(`${t('ms.invalidFile')}: ${failureText(error, t)}`)
    }
  }

  async function exportLog() {
    const current = channel()
    if (!current) return
    try {
      const path = await saveDialog({ defaultPath: exportFileName(current.name, 'log'), filters: LOG_FILTERS })
      if (!path) return
      // The stored lines, also while the view is paused, in the display mode of the moment.
      const content = logText(terminal.messagesOf(current.id), terminal.prefOf(current.id).mode)
      await invoke('write_text_file', { path, content })
    } catch (error) {
      ui.setError(error)
    }
  }

  async function exportPcap() {
    const current = channel()
    if (!current) return
    try {
      const path = await saveDialog({ defaultPath: exportFileName(current.name, 'pcap'), filters: PCAP_FILTERS })
      if (!path) return
      await invoke('export_pcap', { path, records: pcapRecords(terminal.messagesOf(current.id)) })
    } catch (error) {
      ui.setError(error)
    }
  }

  return {
    channelId,
    open,
    looping,
    sendDraft,
    toggleLoop,
    sendFile,
    cancelFile,
    sendEntry,
    toggleSequence,
    exportEntries,
    importEntries,
    exportLog,
    exportPcap,
  }
}
