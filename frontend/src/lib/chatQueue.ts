import { useApp } from '../store/store';

/** Hands a composed prompt to the notebook chat, which opens and sends it. */
export function queueChatMessage(prompt: string, display: string) {
  useApp.getState().setChat({ pendingChatMessage: { prompt, display }, open: true, sidebarSection: 'chat' });
}
