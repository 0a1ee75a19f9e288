import type { DisplayGroup, DisplayMessage } from '../model/display';
import { ContentBlockList } from './ContentBlockList';
import { BADGE_COLOR, BORDER_COLOR, Icon, TEXT_COLOR } from './icons';

export function MessageCard({ item }: { item: DisplayMessage }) {
  const h = item.displayMetadata;
  return (
    // A light shadow without blur: blurred ones are repainted on every scroll
    // step, which made scrolling a long transcript stutter.
    <div className={`card min-w-0 border-l-4 bg-base-100 font-mono shadow-[0_1px_0_0_rgb(0_0_0/0.08)] ${BORDER_COLOR[h.borderColor] ?? BORDER_COLOR.neutral}`} data-testid="message-card">
      <div className="card-body min-w-0 gap-2 p-3">
        <div className="flex items-center gap-2 text-sm">
          {h.IconComponent ? (
            <span className={TEXT_COLOR[h.iconColor ?? 'primary']}>
              <Icon name={h.IconComponent} />
            </span>
          ) : (
            <span className="text-xs font-bold">{h.icon}</span>
          )}
          <span className="min-w-0 font-semibold wrap-anywhere">{h.title}</span>
          {h.badge && <span className={`badge badge-sm ${BADGE_COLOR[h.badge.color] ?? ''}`}>{h.badge.text}</span>}
        </div>
        <ContentBlockList blocks={item.contentBlocks} />
      </div>
    </div>
  );
}

export function ToolPairRow({ group }: { group: DisplayGroup }) {
  return (
    <div className="grid grid-cols-1 gap-2 md:grid-cols-2">
      <MessageCard item={group.messages[0]} />
      <MessageCard item={group.messages[1]} />
    </div>
  );
}
