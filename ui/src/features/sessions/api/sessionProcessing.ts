import { invokeCommand } from '../../../lib/commands';
import { Slicer } from '../../../lib/slices';
import { useConfigStore } from '../../../stores/configStore';
import { processSessionWithAi } from '../../ai';
import { processSession, ProcessorRegistry } from '../../metrics';
import type { ProcessRequest } from './processRequest';

/** Core metrics of one session and, in full mode with a key, its AI analysis. */
export async function processOneSessionNow(r: ProcessRequest): Promise<void> {
  const processor = new ProcessorRegistry().getProcessor(r.provider);
  if (!processor) throw new Error(`No processor found for provider: ${r.provider}`);
  const text = await invokeCommand('get_session_content', { provider: r.provider, filePath: r.filePath, sessionId: r.sessionId });
  r.onProgress?.({ name: 'Calculating Metrics', description: 'Analyzing session performance and quality metrics', percentage: 0 });
  await processSession(r.sessionId, r.provider, text, 'local');
  if (r.mode === 'full' && r.withKey) {
    // Parsed in slices too: a long transcript never holds the page.
    const parsed = await new Slicer().drive(processor.parseSteps(text, r.provider));
    const { claude, gemini } = useConfigStore.getState().systemConfig.aiServices;
    await processSessionWithAi(r.sessionId, parsed, {
      settings: { claude, gemini },
      user: r.user ?? null,
      ...(r.onProgress ? { onProgress: r.onProgress } : {}),
    });
  }
}
