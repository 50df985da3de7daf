import { describe, expect, it } from 'vitest'
import { nextFocusOnTab } from '../../src/lib/focusTrap'

describe('Tab inside a dialog', () => {
  const items = ['name', 'type', 'cancel', 'save']
  it.each([
    ['forward from the last wraps to the first', 'save', false, 'name'],
    ['backward from the first wraps to the last', 'name', true, 'save'],
    ['forward in the middle is left to the browser', 'type', false, null],
    ['backward in the middle is left to the browser', 'cancel', true, null],
    ['forward from outside enters at the first', 'filter', false, 'name'],
    ['backward from outside enters at the last', null, true, 'save'],
  ])('%s', (_, active, backwards, expected) => {
    expect(nextFocusOnTab(items, active, backwards)).toBe(expected)
  })

  it('a single item keeps focus in both directions', () => {
    expect([nextFocusOnTab(['ok'], 'ok', false), nextFocusOnTab(['ok'], 'ok', true)]).toEqual(['ok', 'ok'])
  })

  it('nothing to focus gives nothing', () => {
    expect(nextFocusOnTab([], 'x', false)).toBeNull()
  })
})
