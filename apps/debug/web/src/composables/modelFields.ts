// The fields of an object model as properties to bind with v-model, so a fieldset can bind its
// inputs directly and still hand its owner a whole new object on every change.
import { nextTick, type Ref } from 'vue'

/** Reads the fields of `model`'s object; a write gives `model` a copy with that field changed. */
export function modelFields<T extends object>(model: Ref<T>): T {
  // The owner's new object comes back only with the next render: until then, each write builds
  // on the one before it, or a second field written in the same tick would undo the first.
  let written: T | null = null
  return new Proxy({} as T, {
    get: (_, key) => (written ?? model.value)[key as keyof T],
    set: (_, key, value) => {
      if (written === null) void nextTick(() => (written = null))
      written = { ...(written ?? model.value), [key]: value }
      model.value = written
      return true
    },
  })
}
