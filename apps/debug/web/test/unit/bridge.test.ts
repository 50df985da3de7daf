import { afterEach, describe, expect, it, vi } from 'vitest'
import { BRIDGE_MISSING, closeWindow, getVersion, invoke, listen, openDialog, saveDialog } from '../../src/shell/bridge'
import { installFakeBridge, removeFakeBridge } from './fake-bridge'

afterEach(removeFakeBridge)

describe('invoke', () => {
  it('sends the name and the argument object and resolves with the answer', async () => {
    const fake = installFakeBridge({ invoke: vi.fn(async () => [1, 2, 0x4b]) })
    await expect(invoke('compute_checksum', { bytes: [1, 2], kind: 'sum8' })).resolves.toEqual([1, 2, 0x4b])
    expect(fake.invoke).toHaveBeenCalledWith('compute_checksum', { bytes: [1, 2], kind: 'sum8' })
  })

  it('sends an empty object when there are no arguments', async () => {
    const fake = installFakeBridge()
    await invoke('list_serial_ports')
    expect(fake.invoke).toHaveBeenCalledWith('list_serial_ports', {})
  })

  it.each([
    ['a plain text', 'Command nope not found', 'Command nope not found'],
    ['an Error', new Error('channel 7 is not open'), 'channel 7 is not open'],
    ['a non-text value', 42, '42'],
  ])('rejects with the plain text when the bridge rejects with %s', async (_, reason, text) => {
    installFakeBridge({ invoke: vi.fn(async () => Promise.reject(reason)) })
    // @ts-expect-error: a name outside the command map does not compile.
    await expect(invoke('nope')).rejects.toBe(text)
  })

  it('rejects with a clear text outside the window', async () => {
    // @ts-expect-error: a command's arguments are checked at compile time.
    await expect(invoke('open_channel', {})).rejects.toBe(BRIDGE_MISSING)
    await expect(getVersion()).rejects.toBe(BRIDGE_MISSING)
  })
})

describe('shell services', () => {
  const options = { defaultPath: 'traffic.pcap', filters: [{ name: 'pcap', extensions: ['pcap'] }] }

  it.each([
    ['getVersion', () => getVersion(), 'app.version', undefined],
    ['openDialog', () => openDialog(options), 'dialog.open', options],
    ['saveDialog', () => saveDialog(options), 'dialog.save', options],
    ['openDialog without options', () => openDialog(), 'dialog.open', {}],
    ['closeWindow', () => closeWindow(), 'window.close', undefined],
  ])('%s calls the service by its name', async (_, run, name, args) => {
    const fake = installFakeBridge()
    await run()
    const call = fake.service.mock.calls[0]
    expect(call[0]).toBe(name)
    expect(call[1]).toEqual(args)
  })

  it('answers the version and the chosen path as the shell gives them', async () => {
    installFakeBridge({
      service: vi.fn(async (name: string) => (name === 'app.version' ? '0.1.9' : null)),
    })
    await expect(getVersion()).resolves.toBe('0.1.9')
    await expect(saveDialog({ defaultPath: 'log.txt' })).resolves.toBeNull()
  })

  it('rejects a refused service with its text', async () => {
    installFakeBridge({ service: vi.fn(async () => Promise.reject('dialog.open is not granted')) })
    await expect(openDialog()).rejects.toBe('dialog.open is not granted')
  })
})

describe('listen', () => {
  it('hands the handler to the bridge and resolves with its unlisten function', async () => {
    const unlisten = vi.fn()
    const fake = installFakeBridge({ listen: vi.fn(() => unlisten) })
    const handler = vi.fn()
    const stop = await listen('debug:rx', handler)
    expect(fake.listen).toHaveBeenCalledWith('debug:rx', handler)
    stop()
    expect(unlisten).toHaveBeenCalledOnce()
  })

  it('rejects with the text of a failed subscription', async () => {
    installFakeBridge({
      listen: vi.fn(() => {
        throw 'invalid event name: bad name'
      }),
    })
    // @ts-expect-error: a name outside the event map does not compile.
    await expect(listen('bad name', () => {})).rejects.toBe('invalid event name: bad name')
    removeFakeBridge()
    await expect(listen('debug:rx', () => {})).rejects.toBe(BRIDGE_MISSING)
  })
})
