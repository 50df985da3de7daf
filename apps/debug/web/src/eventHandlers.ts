// What the page does with each of the five channel events.
import type { OnEvent } from './shell/eventBridge'
import { useChannelsStore } from './stores/channels'
import { useTerminalStore } from './stores/terminal'
import { useI18nStore } from './stores/i18n'
import { useUiStore } from './stores/ui'

/** Registers the page's handlers through `on` (the event bridge's). */
export function registerEventHandlers(on: OnEvent): void {
  const channels = useChannelsStore()
  const terminal = useTerminalStore()
  const ui = useUiStore()
  const i18n = useI18nStore()

  on('debug:rx', (batch) => {
    const totals = terminal.appendRxBatch(batch)
    channels.addRxStats(batch.channelId, totals.bytes, totals.packets)
    // Summed per peer first, so a batch touches each reactive counter (and the last sender) once.
    const bytesByPeer = new Map<string, number>()
    let lastPeer: string | null = null
    for (const frame of batch.frames) {
      if (!frame.peer) continue
      lastPeer = frame.peer
      bytesByPeer.set(frame.peer, (bytesByPeer.get(frame.peer) ?? 0) + frame.bytes.length)
    }
    if (lastPeer && channels.getById(batch.channelId)?.type === 'udp') channels.noteUdpPeer(batch.channelId, lastPeer)
    for (const [peer, n] of bytesByPeer) channels.addPeerStats(batch.channelId, peer, 'recv', n)
  })

  on('debug:tx', (tx) => {
    terminal.appendTx(tx)
    channels.addTxStats(tx.channelId, tx.bytes.length)
    if (tx.peer) channels.addPeerStats(tx.channelId, tx.peer, 'send', tx.bytes.length)
  })

  on('debug:state', (payload) => channels.applyState(payload))
  on('debug:peer', (peer) => {
    channels.applyPeerEvent(peer)
    if (peer.action !== 'joined' && channels.endLoopAimedAt(peer.channelId, peer.clientId)) {
      ui.setError(i18n.t('tx.loopClientLeft', { addr: peer.addr }))
    }
  })

  on('debug:progress', (progress) => {
    channels.setFileProgress(progress)
    if (progress.status === 'error' && progress.message) ui.setError(progress.message)
  })
}
