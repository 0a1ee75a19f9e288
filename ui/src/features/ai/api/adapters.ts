import { errorKind, errorMessage, AiApiError } from '../model/errors';
import { formatPrompt } from '../model/prompt';
import type { AiSettings } from '../model/settings';
import type { BaseModelTask, TaskContext, TaskResult } from '../model/types';
import { ClaudeApiClient, GeminiApiClient } from './clients';

interface PromptClient {
  prompt(text: string): Promise<{ text: string }>;
  promptJSON(text: string): Promise<{ data: unknown }>;
}

export abstract class BaseModelAdapter {
  constructor(
    readonly name: string,
    readonly description: string,
    protected readonly client: PromptClient,
  ) {}

  formatPrompt = formatPrompt;

  /** Runs one task; never throws. A failure carries its text and its kind. */
  async executeTask<Out>(task: BaseModelTask<Out>, context: TaskContext): Promise<TaskResult<Out>> {
    try {
      if (!task.canExecute(context)) throw new AiApiError(`Task ${task.taskType} cannot be executed with provided context`, 'request');
      const config = task.getConfig();
      const prompt = formatPrompt(config.prompt, task.prepareInput(context));
      const answer =
        config.responseFormat.type === 'json' ? (await this.client.promptJSON(prompt)).data : (await this.client.prompt(prompt)).text;
      return { taskType: task.taskType, success: true, output: task.processOutput(answer, context) };
    } catch (e) {
      const message = errorMessage(e);
      console.error(`Failed to execute task ${task.taskType}:`, message);
      return {
        taskType: task.taskType,
        success: false,
        output: null,
        metadata: {
          error: message,
          errorKind: errorKind(e),
          status: e instanceof AiApiError ? e.status : undefined,
          retryAfterMs: e instanceof AiApiError ? e.retryAfterMs : undefined,
        },
      };
    }
  }
}

export class ClaudeAdapter extends BaseModelAdapter {
  constructor(apiKey: string, settings: AiSettings) {
    super('claude', 'Anthropic Claude API adapter for AI model tasks', new ClaudeApiClient(apiKey, settings.claude));
  }
}

export class GeminiAdapter extends BaseModelAdapter {
  constructor(apiKey: string, settings: AiSettings) {
    super('gemini', 'Google Gemini API adapter for AI model tasks', new GeminiApiClient(apiKey, settings.gemini));
  }
}
