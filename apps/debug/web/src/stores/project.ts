// The `project` store: saves the channel list to a project file and loads one in its place.
import { defineStore } from 'pinia'
import { toRaw } from 'vue'
import { PROJECT_DEFAULT_NAME, PROJECT_FILTERS, isProjectFile, parseProject, projectText } from '../lib/projectFile'
import { invoke, openDialog, saveDialog } from '../shell/bridge'
import { useChannelsStore } from './channels'

export const useProjectStore = defineStore('project', () => {
  const channels = useChannelsStore()

  /** Asks for a path and writes the project there; false when the user cancelled. */
  async function saveProject(): Promise<boolean> {
    const path = await saveDialog({ defaultPath: PROJECT_DEFAULT_NAME, filters: PROJECT_FILTERS })
    if (typeof path !== 'string' || path === '') return false
    await invoke('write_text_file', { path, content: projectText(toRaw(channels.channels)) })
    return true
  }

  /**
   * Asks for a project file and loads it in place of every channel; answers the file's name,
   * or nothing when the user cancelled. The file is read and every channel checked before any
   * channel is closed, so a failure leaves the list as it was.
   */
  async function openProject(): Promise<string | undefined> {
    const path = await openDialog({ filters: PROJECT_FILTERS })
    if (typeof path !== 'string' || path === '') return undefined
    const text = await invoke('read_text_file', { path })
    const project = parseProject(text)
    await channels.replaceAll(project.channels)
    return typeof project.name === 'string' ? project.name : String(project.name ?? '')
  }

  return { saveProject, openProject, isProjectFile }
})
