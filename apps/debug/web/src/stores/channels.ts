// The page's channels: their records (kept in local storage), their state as the backend reports
// it, and what the page tracks per channel (TCP server clients, last UDP sender, loop flag,
// file-send progress).
import { defineStore } from 'pinia'
import { ref, toRaw } from 'vue'
import { errorText } from '../lib/errorText'
import { invoke } from '../shell/bridge'
import {
  GROUP_NAMES,
  defaultGroups,
  normalizeChannel,
  withFreshState,
  zeroStats,
  type ChannelGroups,
  type ChannelRecord,
  type ChannelStatus,
  type ChannelType,
  type MultiSendEntry,
} from '../lib/channelRecord'
import { buildChannelUri } from '../lib/channelUri'
import { CHANNELS_KEY, fromStoredList, loadChannels, serializeChannels } from '../lib/channelStorage'
import { readStored, writeStored } from '../lib/storage'
import { useI18nStore } from './i18n'
import { useTerminalStore } from './terminal'
import { useUiStore } from './ui'

/** One accepted client of a TCP server channel, with the bytes the page saw each way. */
export interface ClientRecord {
  id: number
  addr: string
  rxBytes: number
  txBytes: number
}

/** The debug:state payload. */
export interface StatePayload {
  channelId: number
  state: ChannelStatus
  message?: string
}

/** The debug:peer payload. */
export interface PeerPayload {
  channelId: number
  clientId: number
  addr: string
  action: string
}

/** The debug:progress payload. */
export interface ProgressPayload {
  channelId: number
  sentBytes: number
  totalBytes: number
  status: 'running' | 'done' | 'cancelled' | 'error'
  message?: string
}

/** What create takes: every field optional. */
export type ChannelFields = { name?: string; type?: ChannelType } & Partial<ChannelGroups>

/** What update takes: a name, a type, and fields of any group. */
export type ChannelPatch = { name?: string; type?: ChannelType } & {
  [G in keyof ChannelGroups]?: Partial<ChannelGroups[G]>
}

const isBusy = (status: ChannelStatus) => status === 'open' || status === 'connecting'

export const useChannelsStore = defineStore('channels', () => {
  const ui = useUiStore()
  const i18n = useI18nStore()
  const loaded = loadChannels(readStored(CHANNELS_KEY))
  const channels = ref<ChannelRecord[]>(loaded.channels)
  const terminal = useTerminalStore()
  terminal.createPrefs(loaded.channels.map((channel) => channel.id))
  const nextId = ref(loaded.nextId)
  const clientsByChannel = ref<Record<number, ClientRecord[]>>({})
  const lastPeerByChannel = ref<Record<number, string>>({})
  const loopingByChannel = ref<Record<number, boolean>>({})
  // The target text a running loop of the send pane was started with (null: the kind's default).
  const loopTargetByChannel: Record<number, string | null> = {}
  const fileProgressByChannel = ref<Record<number, ProgressPayload>>({})
  // The default peer each UDP channel was opened with (edits take effect at the next open).
  const openedUdpPeerByChannel = ref<Record<number, string>>({})
  // Raised at each change of the records' settings (every save) and of their states, so a view
  // of thousands of records can read the plain records and still know when to read them again.
  const settingsRevision = ref(0)
  const stateRevision = ref(0)

  // The list stays as it is in the page; a list that storage refused (full, say) would be the
  // old one again after a restart, so the user is told at once.
  function save() {
    settingsRevision.value++
    // From the plain records: read through the reactive wrappers, a long list took a large part
    // of a second to write.
    const outcome = writeStored(CHANNELS_KEY, serializeChannels(toRaw(channels.value)))
    if (!outcome.ok) ui.setError(i18n.t('sidebar.saveFailed', { reason: errorText(outcome.error) }))
  }

  function getById(id: number): ChannelRecord | undefined {
    return channels.value.find((channel) => channel.id === id)
  }

  function create(fields: ChannelFields = {}): ChannelRecord {
    const id = nextId.value++
    const name = typeof fields.name === 'string' ? fields.name.trim() : ''
    const defaults = defaultGroups()
    const record = withFreshState(
      normalizeChannel({
        id,
        name: name || `Channel ${id}`,
        type: fields.type ?? 'serial',
        serial: fields.serial ?? defaults.serial,
        tcpClient: fields.tcpClient ?? defaults.tcpClient,
        tcpServer: fields.tcpServer ?? defaults.tcpServer,
        udp: fields.udp ?? defaults.udp,
        multiSend: [] as MultiSendEntry[],
      }),
    )
    channels.value.push(record)
    terminal.createPrefs([id])
    save()
    return getById(id)!
  }

  function update(id: number, patch: ChannelPatch) {
    const channel = getById(id)
    if (!channel) return
    if (patch.name !== undefined) channel.name = patch.name
    if (patch.type !== undefined) channel.type = patch.type
    for (const name of GROUP_NAMES) {
      const fields = patch[name]
      if (fields) Object.assign(channel[name], fields)
    }
    save()
  }

  function dropTracking(id: number) {
    delete clientsByChannel.value[id]
    delete lastPeerByChannel.value[id]
    delete fileProgressByChannel.value[id]
  }

  // Opens asked for and not answered yet; and those of them that a close has come for since: a
  // close ends a connecting open in the backend, whose failure then says no more than the
  // "closed" state the close brings.
  const pendingOpens = new Set<number>()
  const closedWhileOpening = new Set<number>()

  // Open, connecting, or asked to open: what a remove or a project load must close first.
  const needsClose = (channel: ChannelRecord) => isBusy(channel.status) || pendingOpens.has(channel.id)

  async function remove(id: number) {
    const channel = getById(id)
    if (channel && needsClose(channel)) await close(id)
    channels.value = channels.value.filter((c) => c.id !== id)
    dropTracking(id)
    save()
    terminal.clear(id)
  }

  async function open(id: number) {
    const channel = getById(id)
    if (!channel || isBusy(channel.status) || pendingOpens.has(id)) return
    pendingOpens.add(id)
    if (channel.type === 'udp') openedUdpPeerByChannel.value[id] = channel.udp.peer.trim()
    else delete openedUdpPeerByChannel.value[id]
    try {
      await invoke('open_channel', { channelId: id, kind: channel.type, uri: buildChannelUri(channel) })
    } catch (error) {
      if (!closedWhileOpening.has(id)) throw error
      console.info('open ended by a close:', error)
    } finally {
      pendingOpens.delete(id)
      closedWhileOpening.delete(id)
    }
  }

  async function close(id: number) {
    if (pendingOpens.has(id)) closedWhileOpening.add(id)
    try {
      await invoke('close_channel', { channelId: id })
    } catch (error) {
      console.error('close channel failed:', error)
    }
  }

  async function disconnectClient(channelId: number, clientId: number) {
    await invoke('disconnect_client', { channelId, clientId })
  }

  function applyState(payload: StatePayload) {
    const channel = getById(payload.channelId)
    if (!channel) return
    channel.status = payload.state
    channel.error = payload.state === 'error' ? payload.message || 'unknown error' : null
    stateRevision.value++
    if (payload.state === 'closed' || payload.state === 'error') {
      delete clientsByChannel.value[channel.id]
      delete fileProgressByChannel.value[channel.id]
      loopingByChannel.value[channel.id] = false
    }
    if (payload.state === 'closed') delete lastPeerByChannel.value[channel.id]
    if (payload.state === 'closed' || payload.state === 'error') delete openedUdpPeerByChannel.value[channel.id]
  }

  function clientsOf(channelId: number): ClientRecord[] {
    return (clientsByChannel.value[channelId] ??= [])
  }

  function applyPeerEvent(payload: PeerPayload) {
    const clients = clientsOf(payload.channelId)
    const at = clients.findIndex((client) => client.id === payload.clientId)
    if (payload.action === 'joined') {
      if (at < 0) clients.push({ id: payload.clientId, addr: payload.addr, rxBytes: 0, txBytes: 0 })
    } else if (at >= 0) {
      clients.splice(at, 1)
    }
  }

  function addPeerStats(channelId: number, addr: string, dir: string, n: number) {
    const client = clientsByChannel.value[channelId]?.find((c) => c.addr === addr)
    if (!client) return
    if (dir === 'recv') client.rxBytes += n
    else client.txBytes += n
  }

  function noteUdpPeer(channelId: number, peer: string) {
    lastPeerByChannel.value[channelId] = peer
  }

  function addRxStats(channelId: number, bytes: number, packets: number) {
    const channel = getById(channelId)
    if (!channel) return
    channel.stats.rxBytes += bytes
    channel.stats.rxPackets += packets
  }

  function addTxStats(channelId: number, bytes: number) {
    const channel = getById(channelId)
    if (!channel) return
    channel.stats.txBytes += bytes
    channel.stats.txPackets += 1
  }

  function resetStats(id: number) {
    const channel = getById(id)
    if (channel) channel.stats = zeroStats()
    for (const client of clientsByChannel.value[id] ?? []) {
      client.rxBytes = 0
      client.txBytes = 0
    }
  }

  function setLooping(id: number, flag: boolean, target: string | null = null) {
    loopingByChannel.value[id] = flag
    loopTargetByChannel[id] = flag ? target : null
  }

  /**
   * After client `clientId` of channel `channelId` left: a loop aimed at it has ended (its next
   * write finds no such client), so its flag is cleared and the backend told to stop. True when
   * there was such a loop.
   */
  function endLoopAimedAt(channelId: number, clientId: number): boolean {
    if (!loopingByChannel.value[channelId] || loopTargetByChannel[channelId] !== String(clientId)) return false
    setLooping(channelId, false)
    invoke('stop_loop_send', { channelId }).catch((error) => console.error('stop loop send failed:', error))
    return true
  }

  function setFileProgress(payload: ProgressPayload) {
    fileProgressByChannel.value[payload.channelId] = payload
  }

  function updateMultiSend(id: number, entries: MultiSendEntry[]) {
    const channel = getById(id)
    if (!channel) return
    channel.multiSend = entries
    save()
  }

  /** Closes every busy channel (one after the other), then takes the given records instead. */
  async function replaceAll(list: readonly unknown[]) {
    for (const channel of channels.value.slice()) {
      if (needsClose(channel)) await close(channel.id)
    }
    const replaced = fromStoredList(list)
    channels.value = replaced.channels
    nextId.value = replaced.nextId
    terminal.createPrefs(replaced.channels.map((channel) => channel.id))
    clientsByChannel.value = {}
    lastPeerByChannel.value = {}
    fileProgressByChannel.value = {}
    save()
    terminal.clearAll()
  }

  return {
    channels,
    nextId,
    settingsRevision,
    stateRevision,
    clientsByChannel,
    lastPeerByChannel,
    loopingByChannel,
    fileProgressByChannel,
    openedUdpPeerByChannel,
    create,
    update,
    remove,
    getById,
    open,
    close,
    disconnectClient,
    applyState,
    applyPeerEvent,
    addPeerStats,
    noteUdpPeer,
    addRxStats,
    addTxStats,
    resetStats,
    setLooping,
    endLoopAimedAt,
    setFileProgress,
    updateMultiSend,
    replaceAll,
  }
})
