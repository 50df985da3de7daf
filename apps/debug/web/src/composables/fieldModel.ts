// One field of an object model as a model of its own, so a fieldset can bind its inputs with
// v-model and still hand its owner a whole new object on every change.
import { computed, type Ref, type WritableComputedRef } from 'vue'

/** Reads `model`'s `key`; a write gives `model` a copy of its object with that field changed. */
export function fieldModel<T extends object, K extends keyof T>(model: Ref<T>, key: K): WritableComputedRef<T[K]> {
  return computed({
    get: () => model.value[key],
    set: (value) => {
      model.value = { ...model.value, [key]: value }
    },
  })
}
