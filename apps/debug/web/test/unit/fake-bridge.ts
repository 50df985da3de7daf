import { vi, type Mock } from 'vitest'
import type { ShellBridge } from '../../src/shell/bridge'

type FakeBridge = { [K in keyof ShellBridge]: Mock<ShellBridge[K]> }

/** A stand-in for the shell's bridge object, installed on window for one test. */
export function installFakeBridge(overrides: Partial<ShellBridge> = {}): FakeBridge {
  const fake: FakeBridge = {
    invoke: vi.fn(overrides.invoke ?? (async () => null)),
    service: vi.fn(overrides.service ?? (async () => null)),
    listen: vi.fn(overrides.listen ?? (() => () => {})),
  }
  window.__NUVEX__ = fake
  return fake
}

export function removeFakeBridge() {
  delete window.__NUVEX__
}
